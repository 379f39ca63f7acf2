// The Python face of the module-RPC values. Covered by tests/python/test_module_rpc.py.
#include "module_rpc/module_rpc.h"
#include "py/bind/bind.h"

namespace zolk {

void bind_module_rpc(py::Registry& r) {
  r.cls<ModuleRpc>("ZOLKModuleRPC", "");
  r.cls<ModuleClient>("ZOLKModuleClient", "");
  r.cls<ModuleEndpoint>("ZOLKModuleEndpoint", "")
      .init("ZOLKModuleEndpoint(module_name)", [](std::string name) { return ModuleEndpoint(std::move(name)); })
      .method("get_module_name($self)", [](const ModuleEndpoint& e) { return e.module_name(); })
      .method("list_methods($self)", [](const ModuleEndpoint& e) { return e.list_methods(); });
  r.cls<MethodCall>("ZOLKMethodCall", "")
      .init("ZOLKMethodCall(method_name, params)", [](std::string name, py::ByteList params) {
        return MethodCall{std::move(name), std::move(params.data)};
      });
  r.cls<MethodResponse>("ZOLKMethodResponse", "").init("ZOLKMethodResponse()", [] { return MethodResponse(); });
}

}  // namespace zolk

// The Python face of the module-RPC values. Covered by tests/python/test_module_rpc.py.
#include "module_rpc/module_rpc.h"
#include "py/bind/bind.h"

namespace zolk {

// Registers the five module-RPC types under their ZOLK Python names. Only the endpoint, the method
// call and the response get constructors, and only the endpoint gets methods; the RPC and client
// classes are registered bare.
void bind_module_rpc(py::Registry& r) {
  r.cls<module_rpc::ModuleRpc>("ZOLKModuleRPC", "");
  r.cls<module_rpc::ModuleClient>("ZOLKModuleClient", "");
  r.cls<module_rpc::ModuleEndpoint>("ZOLKModuleEndpoint", "")
      .init("ZOLKModuleEndpoint(module_name)", [](std::string name) { return module_rpc::ModuleEndpoint(std::move(name)); })
      .method("get_module_name($self)", [](const module_rpc::ModuleEndpoint& e) { return e.module_name(); })
      .method("list_methods($self)", [](const module_rpc::ModuleEndpoint& e) { return e.list_methods(); });
  r.cls<module_rpc::MethodCall>("ZOLKMethodCall", "")
      .init("ZOLKMethodCall(method_name, params)", [](std::string name, py::ByteList params) {
        // The byte list's data is moved into the call's params rather than copied.
        return module_rpc::MethodCall{std::move(name), std::move(params.data)};
      });
  // Built with its default values.
  r.cls<module_rpc::MethodResponse>("ZOLKMethodResponse", "").init("ZOLKMethodResponse()", [] { return module_rpc::MethodResponse(); });
}

}  // namespace zolk

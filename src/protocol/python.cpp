// The Python face of the protocol: its enumerations, the records the manager hands out
// (opaque to Python), and the manager itself. Covered by tests/python/test_protocol.py.
#include <memory>

#include "protocol/frames.h"
#include "protocol/manager.h"
#include "protocol/types.h"
#include "py/bind/bind.h"

namespace zolk {
namespace {

using namespace protocol;

// The manager owns locks and atomics, so it cannot move; the Python object holds it by
// pointer instead.
struct ManagerHandle {
  // The handle owns the manager on the heap, so moving a handle moves only this pointer.
  // operator-> forwards each call to the one manager.
  std::unique_ptr<ProtocolManager> m = std::make_unique<ProtocolManager>();
  ProtocolManager* operator->() const { return m.get(); }
};

// Moves the bytes out of `data` into the payload instead of copying them, and wraps the reply JSON
// as Python bytes.
py::Bytes send(const ManagerHandle& h, std::string_view target, py::Bytes& data) {
  return {h->send_message(target, std::move(data.data))};
}

// The FrameType and ProtocolType names here are the same ones member_name writes into frame and
// receipt JSON, in the same order.
void bind_vocabulary(py::Registry& r) {
  r.enumeration<FrameType>("ZOLKFrameType", "Frame type enumeration", {"Data", "Control", "Heartbeat", "Ack", "Error"});
  r.enumeration<ProtocolType>("ZOLKProtocolType", "Protocol type enumeration", {"Global", "Private"});
  r.enumeration<SecurityLevel>("ZOLKSecurityLevel", "Security level", {"None", "Standard", "High", "Military"});
  r.enumeration<ProtocolHealth>("ZOLKProtocolHealth", "Protocol health status",
                                {"Healthy", "Degraded", "Unhealthy", "Unknown"});
  r.enumeration<ProtocolStatus>("ZOLKProtocolStatus", "Protocol status", {"Inactive", "Initializing", "Ready", "Error"});
  r.enumeration<ConnectionState>("ZOLKConnectionState", "Connection state",
                                 {"Disconnected", "Connecting", "Connected", "Disconnecting"});

  // Records Python can hold but not make or inspect.
  r.cls<FrameHeader>("ZOLKFrameHeader", "Frame header");
  r.cls<Frame>("ZOLKFrame", "Protocol frame");
  // The stats property returns these, and the record is all zero when the stats lock was busy.
  r.cls<ProtocolStats>("ZOLKProtocolStats", "Protocol statistics");
  // get_connection_info returns one of these, or nothing when the identifier is unknown or the
  // table's lock is busy.
  r.cls<ConnectionInfo>("ZOLKConnectionInfo", "Connection information");
  r.cls<ProtocolConfig>("ZOLKProtocolConfig", "Protocol configuration");
  r.cls<MessageFlags>("ZOLKMessageFlags", "Message flags for protocol messages");
  r.cls<ConnectionStats>("ZOLKConnectionStats", "Connection statistics");
  // Registered with a docstring only, matching the empty struct in frames.h.
  r.cls<FrameBuilder>("ZOLKFrameBuilder",
                      "Frame builder with automatic sequence numbering.\n\n"
                      "Meant to build data, control, authentication, keep-alive and error frames and to read and "
                      "set the next sequence number. None of these operations is offered yet: the class has no "
                      "constructor and no methods.");
  r.cls<FrameParser>("ZOLKFrameParser",
                     "Incremental frame parser.\n\n"
                     "Meant to collect stream data in a buffer and take complete frames from it, checking their "
                     "sequence numbers. None of these operations is offered yet: the class has no constructor "
                     "and no methods.");
}

void bind_manager(py::Registry& r) {
  // Each method forwards to the manager through the handle's operator->. send_message and
  // send_message_with_flags share send, and the two properties are read-only views of stats() and
  // default_protocol().
  r.cls<ManagerHandle>("ZOLKProtocolManager", "Protocol manager")
      .init("ZOLKProtocolManager()", [] { return ManagerHandle(); })
      .method("initialize($self, config)",
              [](ManagerHandle& h, const ProtocolConfig& config) -> py::Checked<void> {
                // A busy lock becomes an error raised in Python, yet the new default protocol has
                // already been stored.
                if (!h->initialize(config)) return py::runtime_error("Failed to acquire write lock on initialized state");
                return {};
              },
              "Initialize manager")
      .method("send_message($self, target, data)", &send, "Send message (sync version for Python)")
      .method("send_message_with_flags($self, target, data, _flags)",
              [](const ManagerHandle& h, std::string_view target, py::Bytes& data, const MessageFlags&) {
                // The flags are accepted but not passed on, so this call behaves exactly as
                // send_message.
                return send(h, target, data);
              },
              "Send message with flags (sync version for Python)")
      .method("build_response_data($self, target, frame, sequence, timestamp)",
              [](const ManagerHandle& h, std::string_view target, const Frame& frame, uint64_t sequence,
                 uint64_t timestamp) { return py::Bytes{h->build_response_data(target, frame, sequence, timestamp)}; })
      .method("get_connection_info($self, connection_id)",
              [](const ManagerHandle& h, std::string_view id) { return h->connection_info(id); },
              "Get connection info (sync version for Python)")
      .method("close_connection($self, connection_id)",
              [](const ManagerHandle& h, std::string_view id) { return h->close_connection(id); },
              "Close connection (sync version for Python)")
      .prop_ro("stats", [](const ManagerHandle& h) { return h->stats(); })
      .prop_ro("default_protocol", [](const ManagerHandle& h) { return h->default_protocol(); });
}

}  // namespace

// The enumerations and records are registered before the manager whose methods take and return
// them.
void bind_protocol(py::Registry& r) {
  bind_vocabulary(r);
  bind_manager(r);
}

}  // namespace zolk

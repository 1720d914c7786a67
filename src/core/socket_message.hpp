#pragma once
// Messages for WebSocket clients and client events, shared by every service.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace agent {

// {"msgType": ..., "data": ..., "ts": unix milliseconds}
struct SocketMessageData {
  std::string MsgType;
  nlohmann::ordered_json Data;
  int64_t Ts = 0;
};

// A message for one client (ClientId) or, when ClientId is empty, for every client.
struct SocketMessage {
  std::string ClientId;
  SocketMessageData Message;
};

// A client connection was registered (also on a rejoin), or the client is gone for good.
enum class SocketClientEvent : int { Registered = 0, Gone = 1 };

struct SocketClientEventMessage {
  std::string ClientId;
  SocketClientEvent Event = SocketClientEvent::Registered;
};

} // namespace agent

#pragma once
// The two global queues: route registrations for the web server and messages for WebSocket
// clients. Both hold 100 items and never block a producer. Thread-safe.
#include "core/app_service.hpp"
#include "core/chan.hpp"
#include "core/error.hpp"
#include "core/socket_message.hpp"

namespace agent {

class GlobalChannels {
public:
  static constexpr size_t kCapacity = 100;

  // "unable to write to channel" when the queue is full or closed.
  Error QueueApiRegistration(ApiRegistration reg);
  Error QueueSocketMessage(SocketMessage msg);

  Chan<ApiRegistration> GetApiRegistrationChannelReader() const { return apiRegistration_; }
  Chan<SocketMessage> GetSocketMessageChannelReader() const { return socketMessage_; }

  // Closes the registration queue once; later calls do nothing.
  void CloseApiRegistration() { apiRegistration_.Close(); }
  // Closes both queues.
  void Destroy() {
    apiRegistration_.Close();
    socketMessage_.Close();
  }

  static const Error& ErrUnableToWrite();

private:
  Chan<ApiRegistration> apiRegistration_{kCapacity};
  Chan<SocketMessage> socketMessage_{kCapacity};
};

} // namespace agent

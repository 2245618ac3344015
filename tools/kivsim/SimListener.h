// Serves a station's line on a TCP port, raw, as a device server's port does:
// one master connection at a time, bridged to the pseudo-terminal the station
// plays on. A second master that connects while one is served is closed at
// once; the listener stays up across reconnects.
//
//   kivsim::SimListener listener;
//   if (!listener.Listen("127.0.0.1:0", &error)) ...  // port 0: a free one
//   listener.Start(station.Path());
//   ... "tcp://127.0.0.1:" + std::to_string(listener.Port()) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kivsim {

class SimListener {
 public:
  SimListener();
  ~SimListener();  // stops
  SimListener(const SimListener&) = delete;
  SimListener& operator=(const SimListener&) = delete;

  // Binds HOST:PORT (HOST a name, an IPv4 address or [IPv6]); false with a
  // text in *error.
  bool Listen(const std::string& hostPort, std::string* error);
  uint16_t Port() const { return port_; }
  // Bridges every accepted connection to the device at path (the station's
  // pseudo-terminal) on a thread of its own.
  bool Start(const std::string& path, std::string* error);
  void Stop();  // idempotent
  // Closes the connection being served, as a server that goes away does.
  void DropClient();
  // Closes it once it has passed the master's next bytes to the station, so
  // that no answer to them reaches the master.
  void DropAfterNextBytes();
  uint32_t Accepted() const { return accepted_.load(); }

 private:
  void Run();
  void Wake();

  int listenFd_ = -1;
  int lineFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<bool> dropAfterBytes_{false};
  std::atomic<uint32_t> accepted_{0};
};

}  // namespace kivsim

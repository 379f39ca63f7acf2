// Test support: descriptors whose reader has stalled, for writes that must never wait: a pipe, a
// Unix stream socket, a TCP connection on loopback and a pseudo-terminal in raw mode (an ssh
// session on a dead link), each filled
// by the test while its writing side stays blocking, as a process's standard error is. Used by
// tests/native/platform/stream_writer_test.cpp.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace zolk::test {

class StalledReader {
 public:
  enum class Kind { Pipe, Socket, Tcp, Terminal };

  explicit StalledReader(Kind kind) {
    int fds[2];
    bool made = false;
    if (kind == Kind::Pipe) {
      made = ::pipe2(fds, O_CLOEXEC) == 0;
      read_fd_ = fds[0], write_fd_ = fds[1];
    } else if (kind == Kind::Socket) {
      made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
      read_fd_ = fds[0], write_fd_ = fds[1];
    } else if (kind == Kind::Tcp) {
      made = tcp_pair();
    } else {
      termios raw;
      ::cfmakeraw(&raw);  // bytes pass unchanged: what is read is what was written
      made = ::openpty(&read_fd_, &write_fd_, nullptr, &raw, nullptr) == 0;
    }
    if (!made) throw std::runtime_error("cannot make the stalled reader's descriptors");
    ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);  // the test's reads never wait
  }
  ~StalledReader() {
    ::close(read_fd_);
    ::close(write_fd_);
  }
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;

  // The writing side, blocking, and the reading side, which never waits.
  int fd() const { return write_fd_; }
  int read_fd() const { return read_fd_; }

  // Writes `filler` bytes until the reader's side takes no more, leaving the writing side
  // blocking. A terminal moves what it was given on to its reader's side a little later, which
  // makes room again: it is full once a pause leaves no room.
  void fill(char filler = 'f') {
    const int flags = ::fcntl(write_fd_, F_GETFL);
    ::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
    const std::string page(4096, filler);
    for (int round = 0; round < 100; ++round) {
      size_t taken = 0;
      for (size_t size : {page.size(), size_t(1)}) {
        for (ssize_t n; (n = ::write(write_fd_, page.data(), size)) > 0;) taken += size_t(n);
      }
      if (taken == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::fcntl(write_fd_, F_SETFL, flags);
  }

  // After fill(): reads a little at a time until the writing side polls writable again, so
  // that there is room, but less than a few pages, as a reader that has just woken leaves.
  // False when no room came within a few seconds.
  bool free_a_little() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (char bit[64]; std::chrono::steady_clock::now() < end;) {
      pollfd p{write_fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) return true;
      (void)!::read(read_fd_, bit, sizeof bit);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Sets the writing side's send buffer and the reading side's receive buffer to `bytes`.
  void shrink_buffers(int bytes) {
    (void)::setsockopt(write_fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    (void)::setsockopt(read_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  // Everything written so far and not yet read.
  std::string drain() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
  }

 private:
  // A connection on 127.0.0.1: the connecting side writes, the accepted side reads.
  bool tcp_pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    bool made = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0;
    write_fd_ = made ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    made = write_fd_ >= 0 && ::connect(write_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    read_fd_ = made ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (listener >= 0) ::close(listener);
    return read_fd_ >= 0;
  }

  int read_fd_ = -1, write_fd_ = -1;
};

}  // namespace zolk::test

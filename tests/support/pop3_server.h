// A small POP3 server on a loopback port for tests: it serves the
// messages it is given to any user and password, one session at a time,
// and records every command line it receives.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace orvex::testing {

// One background thread runs Loop and does all the session work; the test's thread sees it through
// the atomics and the locked command list. messages_ and capabilities_ have no lock, so
// OfferCapabilities belongs before the first client connects.
class Pop3Server {
 public:
  explicit Pop3Server(std::vector<std::string> messages) : messages_(std::move(messages)) {
    fd_ = ListenLoopback(&port_);
    // Started last, once the listening socket is there for Loop to accept on.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Pop3Server() {
    // The flag goes up first, so that when shutdown makes accept4 fail, Loop sees it and ends. The
    // join waits for a session still open, and the socket is closed only when the thread can no
    // longer use it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int sessions() const { return sessions_; }
  // The command lines received, without their line ends.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
  }
  // Capabilities CAPA lists besides USER.
  void OfferCapabilities(std::vector<std::string> capabilities) { capabilities_ = std::move(capabilities); }

 private:
  static void Send(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone into an error instead of a SIGPIPE that would end the test process.
      const ssize_t sent = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) return;
      at += static_cast<std::size_t>(sent);
    }
  }
  // The message dot-stuffed, ended by a line holding ".".
  static std::string Stuffed(const std::string& message) {
    std::string out;
    // Starts true, so a dot that opens the message is doubled as well: ".a" becomes "..a", a line
    // end and the closing "." line.
    bool line_start = true;
    for (char c : message) {
      if (line_start && c == '.') out.push_back('.');
      out.push_back(c);
      line_start = c == '\n';
    }
    if (!line_start) out += "\r\n";
    return out + ".\r\n";
  }

  void Loop() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++sessions_;
      Send(client, "+OK test server ready\r\n");
      std::string line;
      char c;
      while (::recv(client, &c, 1, 0) == 1) {
        if (c != '\n') {
          line.push_back(c);
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
          // Recorded before the answer goes out, so a client that has its reply finds the command
          // in commands().
          std::lock_guard<std::mutex> hold(lock_);
          commands_.push_back(line);
        }
        if (!Answer(client, line)) break;
        line.clear();
      }
      ::close(client);
    }
  }

  // False after QUIT.
  bool Answer(int client, const std::string& line) {
    const std::string command = line.substr(0, line.find(' '));
    const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    // atoi gives 0 for a missing or non-numeric argument, and a negative number turns huge in the
    // cast; exists is false for both.
    const std::size_t number = static_cast<std::size_t>(std::atoi(argument.c_str()));
    const bool exists = number >= 1 && number <= messages_.size();
    // DELE only answers: the message stays in messages_, and STAT, LIST and RETR go on serving it.
    if (command == "USER" || command == "PASS" || command == "NOOP" || command == "DELE") {
      Send(client, command == "DELE" && !exists ? "-ERR no such message\r\n" : "+OK\r\n");
    } else if (command == "STAT") {
      std::size_t total = 0;
      for (const std::string& message : messages_) total += message.size();
      Send(client, "+OK " + std::to_string(messages_.size()) + " " + std::to_string(total) + "\r\n");
    } else if (command == "LIST") {
      std::string answer = "+OK\r\n";
      for (std::size_t i = 0; i < messages_.size(); ++i)
        answer += std::to_string(i + 1) + " " + std::to_string(messages_[i].size()) + "\r\n";
      Send(client, answer + ".\r\n");
    } else if (command == "CAPA") {
      std::string answer = "+OK\r\nUSER\r\n";
      for (const std::string& capability : capabilities_) answer += capability + "\r\n";
      Send(client, answer + ".\r\n");
    } else if (command == "RETR" && exists) {
      Send(client, "+OK " + std::to_string(messages_[number - 1].size()) + " octets\r\n" +
                       Stuffed(messages_[number - 1]));
    } else if (command == "QUIT") {
      Send(client, "+OK bye\r\n");
      return false;
    } else {
      Send(client, "-ERR\r\n");
    }
    return true;
  }

  std::vector<std::string> messages_;
  std::vector<std::string> capabilities_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::mutex lock_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace orvex::testing

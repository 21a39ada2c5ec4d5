#pragma once
// A private certificate authority made with the openssl command, and the servers the client's
// tests talk to: openssl s_server, a scripted server (plain or TLS) and Node scripts.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net_test_support.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/subprocess.hpp"
#include "test_support.hpp"

namespace qm::hub::testing {

// Runs a command to its end; the test fails when it does not succeed.
inline void run_checked(const std::vector<std::string>& argv, const std::string& cwd) {
  base::RunSpec request;
  request.spawn.argv = argv;
  request.spawn.cwd = cwd;
  request.deadline = base::Deadline::after(std::chrono::seconds(30));
  auto run = base::run(request);
  ASSERT_TRUE(run.has_value()) << argv[0] << ": " << run.error();
  ASSERT_TRUE(run->status.success()) << argv[0] << " failed: " << run->err;
}

// A CA and two server certificates: "server" for localhost, 127.0.0.1, ::1 and hub.test;
// "other" for other.test only. Made once per test process; SSL_CERT_FILE then names the CA
// and SSL_CERT_DIR an empty directory, so nothing else is trusted.
struct TestPki {
  qm::testing::TempDir dir;
  std::string ca, server_cert, server_key, other_cert, other_key, empty_dir;

  static const TestPki& get() {
    static const TestPki* pki = [] {
      auto* p = new TestPki;
      p->make();
      return p;
    }();
    return *pki;
  }

 private:
  void issue(const std::string& name, const std::string& san) {
    const std::string& d = dir.path();
    run_checked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
                d);
    qm::testing::write_file(dir / (name + ".ext"), "subjectAltName=" + san + "\n");
    run_checked({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-out", name + ".pem", "-extfile", name + ".ext"},
                d);
  }
  void make() {
    run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quellmark test CA"},
                dir.path());
    issue("server", "DNS:localhost,IP:127.0.0.1,IP:::1,DNS:hub.test");
    issue("other", "DNS:other.test");
    ca = dir / "ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    other_cert = dir / "other.pem";
    other_key = dir / "other.key";
    empty_dir = dir / "empty";
    ::mkdir(empty_dir.c_str(), 0700);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
  }
};

// A child whose standard output announces its port on a line "<prefix>...:<port>".
class PortServer {
 public:
  PortServer(std::vector<std::string> argv, const std::string& cwd, std::string_view prefix,
             std::optional<std::vector<std::string>> env = std::nullopt) {
    base::SpawnSpec plan;
    plan.argv = std::move(argv);
    plan.cwd = cwd;
    plan.env = std::move(env);
    plan.err = base::StdStream::inherit;
    plan.in = base::StdStream::pipe;  // held open: the Node servers end when it closes
    auto child = base::Subprocess::spawn(plan);
    if (!child) {
      ADD_FAILURE() << plan.argv[0] << ": " << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    auto deadline = base::Deadline::after(std::chrono::seconds(20));
    for (;;) {
      auto line = read_line(deadline);
      if (!line) {
        ADD_FAILURE() << plan.argv[0] << " announced no port";
        return;
      }
      if (line->starts_with(prefix)) {
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->find_last_of(": ") + 1)));
        return;
      }
    }
  }
  std::uint16_t port() const { return port_; }
  // A line to its standard input, then its next line of output.
  std::optional<std::string> ask(const std::string& line) {
    if (!child_ || !base::write_all(child_->stdin_fd().get(), line + "\n")) return std::nullopt;
    return read_line(base::Deadline::after(std::chrono::seconds(20)));
  }
  // The next line of its output, or nothing at the deadline.
  std::optional<std::string> read_line(base::Deadline deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!child_) return std::nullopt;
      pollfd p{child_->stdout_fd().get(), POLLIN, 0};
      if (::poll(&p, 1, deadline.poll_ms()) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(child_->stdout_fd().get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<base::Subprocess> child_;
  std::string buffer_;
  std::uint16_t port_ = 0;
};

// openssl s_server -WWW serving the files of `root` with a certificate of the test CA.
inline PortServer start_s_server(const std::string& root, const std::string& cert, const std::string& key) {
  return PortServer({"openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key},
                    root, "ACCEPT");
}

// Answers each connection with the next scripted reply, as raw bytes, after reading the request
// head (and a body of its Content-Length). Over TLS it ends without close_notify, as a server
// that drops the connection does.
class ScriptedServer {
 public:
  struct Reply {
    std::string bytes;
    bool hold_open = false;  // keep the connection open after the bytes (until the server ends)
  };

  explicit ScriptedServer(std::vector<Reply> replies, bool tls = false) : replies_(std::move(replies)) {
    if (tls) {
      const auto& pki = TestPki::get();
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx_, pki.server_cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "the test server cannot load its certificate";
      }
    }
    listen_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listen_ || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_.get(), 8) != 0 || ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "the test server cannot listen: " << base::os_error_text(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    std::vector<base::UniqueFd> held;
    std::vector<SSL*> held_tls;
    for (const Reply& reply : replies_) {
      base::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn || stop_) break;
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, conn.get());
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          continue;
        }
      }
      auto read_some = [&](char* buf, int len) -> int {
        return ssl ? SSL_read(ssl, buf, len) : static_cast<int>(::recv(conn.get(), buf, static_cast<size_t>(len), 0));
      };
      std::string request;
      char buf[65536];
      for (;;) {
        auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto head = request.substr(0, end);
          std::size_t length = 0;
          for (std::string_view name : {"Content-Length: ", "content-length: "}) {
            if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + name.size()));
          }
          if (request.size() >= end + 4 + length) break;
        }
        int n = read_some(buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (ssl) {
        std::size_t at = 0;
        while (at < reply.bytes.size()) {
          int n = SSL_write(ssl, reply.bytes.data() + at, static_cast<int>(reply.bytes.size() - at));
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      } else {
        (void)base::write_all(conn.get(), reply.bytes);
      }
      if (reply.hold_open) {
        held.push_back(std::move(conn));
        if (ssl) held_tls.push_back(ssl);
        continue;
      }
      // No close_notify: the TCP connection just ends.
      conn.reset();
      if (ssl) SSL_free(ssl);
    }
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (SSL* s : held_tls) SSL_free(s);
  }

  std::vector<Reply> replies_;
  SSL_CTX* ctx_ = nullptr;
  base::UniqueFd listen_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace qm::hub::testing

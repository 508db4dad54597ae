// Test helper: a proxy double on 127.0.0.1 for the update download's proxy tests. It speaks HTTP CONNECT (in
// the clear, or inside TLS with a certificate of its own for 127.0.0.1), SOCKS4/4a and SOCKS5 without
// authentication (address by IPv4, IPv6 or name), records every tunnel asked for, and tunnels bytes both
// ways, or refuses or drops the request when told to. It only ever connects to loopback. Plain POSIX sockets
// and one thread, so no Asio reaches the tests that include it.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvel::fakes {

// One background thread polls the listener, a wake-up pipe and both ends of the open connections.
// It recognises the protocol from a connection's first byte, parses the request, records it and,
// unless told otherwise, connects upstream and copies bytes until one end closes. A connection
// that ends is marked done and leaves the list after the polling pass, because that pass still
// holds pointers to it. Test threads share the answer setting and the stop flag with the serving
// thread as atomics, and the request list under a mutex. The port is already listening when the
// constructor returns, so a client may connect at once.
class LoopbackProxy {
 public:
  // How a tunnel request is answered: opened, refused (HTTP 403, SOCKS failure reply) or dropped unanswered.
  enum class Answer { tunnel, refuse, drop };
  // How the client asked: the protocol and, for SOCKS, the form of the address.
  enum class Form { http_connect, socks4, socks4a, socks5_ipv4, socks5_ipv6, socks5_name };
  struct Request {
    Form form;
    std::string target;  // "host:port" as asked for; an IPv6 host in brackets
    bool operator==(const Request&) const = default;
  };

  // `tls`: clients reach it as an "https" proxy and must trust `certificate_pem()`.
  explicit LoopbackProxy(bool tls = false) {
    // The identity is made before the thread starts, so the context and the PEM text can be read
    // later without a lock.
    if (tls) make_tls_identity();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is 0, so the kernel picks a free one and getsockname reads it back
    // into the same structure. A throwing constructor never runs the destructor, so the listener
    // and the TLS context are released here by hand; the pipe is made last, so a failure leaves no
    // pipe ends to close.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      close_fd(listener_);
      SSL_CTX_free(tls_);
      throw std::runtime_error("the loopback proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last because serve() uses the listener, the pipe and the TLS context from
    // its first pass.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the byte is written, so the woken poll finds it set. The join must come
  // before the clean-up: until then the serving thread may still use the connections and
  // descriptors. It can take a while if a write is waiting for room.
  ~LoopbackProxy() {
    stopping_ = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    thread_.join();
    for (Connection& connection : connections_) close_connection(connection);
    close_fd(listener_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    SSL_CTX_free(tls_);
  }
  // The thread holds `this`, so the object must stay where it was built; deleting the copies also
  // rules out moves.
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The self-signed certificate a TLS proxy shows (PEM); empty without TLS.
  const std::string& certificate_pem() const { return certificate_pem_; }
  // "scheme://[account]127.0.0.1:PORT"; an account ("user:password@") is offered but never asked for.
  std::string address(std::string_view scheme, std::string_view account = "") const {
    return std::string(scheme) + "://" + std::string(account) + "127.0.0.1:" + std::to_string(port_);
  }
  // Takes effect for requests that reach open() afterwards; tunnels already open carry on.
  void answer_with(Answer answer) { answer_ = answer; }
  // Every tunnel asked for since the start or the last `forget`, in order; recorded before it is answered.
  std::vector<Request> requests() const {
    // The answer is a copy made under the lock, so the caller can examine it while new requests
    // arrive.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  static constexpr std::size_t kMaxConnections = 32;
  // Counts what has been read before the tunnel opens, including data the client sent right behind
  // its request.
  static constexpr std::size_t kMaxHandshake = 8'192;
  // Runs from the accept and is not extended by traffic; an open tunnel has no time limit.
  static constexpr auto kHandshakeTime = std::chrono::seconds(10);
  static constexpr auto kWriteTime = std::chrono::seconds(5);

  // SOCKS5 needs two exchanges, a greeting and then a request, hence its own phase; SOCKS4 and
  // HTTP are parsed entirely in `first`.
  enum class Phase { first, socks5_request, tunnel };
  // Owns its descriptors and SSL object but has no destructor, so close_connection must run before
  // one is dropped. This is also why moving it into the list does not close anything.
  struct Connection {
    int client = -1;
    int upstream = -1;
    Phase phase = Phase::first;
    std::string in;  // what the client sent before its tunnel opened
    std::chrono::steady_clock::time_point deadline;
    bool done = false;
    SSL* tls = nullptr;  // the client's side, for a TLS proxy
  };
  // `later` means that nothing usable arrived but the connection stands; `closed` covers both an
  // orderly end and an error.
  enum class Read { data, later, closed };

  // Resets the caller's variable to -1, so a second call cannot close a number the system has
  // since given to another descriptor.
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // May be called twice on the same connection: SSL_free accepts null and close_fd skips -1.
  static void close_connection(Connection& connection) {
    SSL_free(connection.tls);
    connection.tls = nullptr;
    close_fd(connection.client);
    close_fd(connection.upstream);
    connection.done = true;
  }

  // Writes all of `data` to a non-blocking socket, waiting at most kWriteTime for room.
  static bool write_all(int fd, std::string_view data) {
    // One deadline covers the whole write, however many sends it takes. The serving thread waits
    // here, so the other connections stand still meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kWriteTime;
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default
      // end the test process; with it, send fails and the caller closes the connection.
      const ssize_t wrote = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (wrote > 0) {
        data.remove_prefix(static_cast<std::size_t>(wrote));
        continue;
      }
      if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The result of poll is not needed: after a time-out or an error the loop tries send again,
      // which reports the state or reaches the deadline check.
      pollfd entry{fd, POLLOUT, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    }
    return true;
  }

  // Appends what the client sent to `out`; a TLS client's records are read until none is left.
  static Read read_client(Connection& connection, std::string& out) {
    char buffer[16'384];
    if (connection.tls == nullptr) {
      const ssize_t got = ::recv(connection.client, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::later;
      if (got <= 0) return Read::closed;
      out.append(buffer, static_cast<std::size_t>(got));
      return Read::data;
    }
    const std::size_t before = out.size();
    // The SSL object can hold decrypted bytes that poll on the socket does not show, so one read
    // per wake-up could leave data waiting. The bound of 64 rounds, at most 64 × 16,384 bytes = 1
    // MiB, gives other connections a turn. The first calls also carry out the TLS handshake and
    // answer `later` while it is under way.
    for (int round = 0; round < 64; ++round) {
      const int got = SSL_read(connection.tls, buffer, sizeof buffer);
      if (got > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      const int error = SSL_get_error(connection.tls, got);
      // Bytes read in this call are handed over before an end or error is reported; the next call
      // meets that condition again.
      if (out.size() > before) return Read::data;
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Read::later : Read::closed;
    }
    return Read::data;
  }

  static bool write_client(Connection& connection, std::string_view data) {
    if (connection.tls == nullptr) return write_all(connection.client, data);
    const auto deadline = std::chrono::steady_clock::now() + kWriteTime;
    while (!data.empty()) {
      // SSL_write takes its length as an int, so larger data goes out in several calls. When a
      // call must be repeated, `data` is unchanged, as OpenSSL expects the same buffer on a retry.
      const std::size_t size = std::min<std::size_t>(data.size(), std::numeric_limits<int>::max());
      const int wrote = SSL_write(connection.tls, data.data(), static_cast<int>(size));
      if (wrote > 0) {
        data.remove_prefix(static_cast<std::size_t>(wrote));
        continue;
      }
      const int error = SSL_get_error(connection.tls, wrote);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // TLS may have to read before it can go on writing, so the wait is for whichever direction
      // OpenSSL asked for.
      pollfd entry{connection.client, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    }
    return true;
  }

  // A key and a self-signed certificate for 127.0.0.1, valid for a day, and the server context that shows
  // them.
  void make_tls_identity() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, which is required for the extension added below. The
    // validity starts an hour in the past so that the certificate already counts as valid when it
    // is first shown.
    bool ok = key != nullptr && cert != nullptr && X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600) != nullptr &&
              X509_set_pubkey(cert, key) == 1;
    X509_NAME* name = ok ? X509_get_subject_name(cert) : nullptr;
    // Subject and issuer are the same name, which makes the certificate self-signed in form; the
    // signature with its own key follows below.
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("loopback proxy"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert, name) == 1;
    if (ok) {
      X509V3_CTX context;
      X509V3_set_ctx_nodb(&context);
      X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
      X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
      // Signing comes last because the signature covers the extension. X509_add_ext stores a copy,
      // so the original is freed in either case.
      ok = names != nullptr && X509_add_ext(cert, names, -1) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
      X509_EXTENSION_free(names);
    }
    BIO* pem = ok ? BIO_new(BIO_s_mem()) : nullptr;
    if (pem != nullptr && PEM_write_bio_X509(pem, cert) == 1) {
      // The pointer refers to memory inside the BIO, so the text is copied before BIO_free.
      char* data = nullptr;
      const long size = BIO_get_mem_data(pem, &data);
      certificate_pem_.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(pem);
    tls_ = ok ? SSL_CTX_new(TLS_server_method()) : nullptr;
    // The context takes its own references to the certificate and the key, so the local ones can
    // be freed right after.
    ok = tls_ != nullptr && !certificate_pem_.empty() && SSL_CTX_use_certificate(tls_, cert) == 1 &&
         SSL_CTX_use_PrivateKey(tls_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      // This throws out of the constructor, so the destructor will not free the context.
      SSL_CTX_free(tls_);
      throw std::runtime_error("the loopback proxy cannot make its certificate");
    }
  }

  // A socket connected to `host` (a loopback address or "localhost") and `port`; -1 otherwise. Names other
  // than "localhost" are never resolved, so a tunnel cannot leave the machine.
  static int connect_loopback(std::string host, std::uint16_t port) {
    // HTTP and the SOCKS5 IPv6 form deliver "[::1]", while inet_pton wants "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_storage storage{};
    socklen_t length = 0;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr = v4;
      address->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = v6;
      address->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      return -1;
    }
    // The connect itself blocks; the socket turns non-blocking afterwards, because relay and
    // write_all count on EAGAIN instead of waiting inside recv or send.
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      // close_fd sets `fd` to -1, so the return below reports the failure.
      close_fd(fd);
    }
    return fd;
  }

  void serve() {
    while (!stopping_) {
      // Entries 0 and 1 are fixed, so the connection entry at index i belongs to owners[i - 2].
      std::vector<pollfd> entries{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      // The pointers stay valid when accept_one appends during the pass, because a std::list does
      // not move its elements.
      std::vector<std::pair<Connection*, bool>> owners;  // the connection and whether the entry is upstream
      for (Connection& connection : connections_) {
        entries.push_back({connection.client, POLLIN, 0});
        owners.emplace_back(&connection, false);
        if (connection.upstream >= 0) {
          entries.push_back({connection.upstream, POLLIN, 0});
          owners.emplace_back(&connection, true);
        }
      }
      // The 100 ms limit lets the handshake deadlines be checked even when no socket has anything
      // to report.
      if (::poll(entries.data(), entries.size(), 100) < 0 && errno != EINTR) return;
      if (stopping_) return;
      // A connection accepted here has no entry in this pass; it is first read in the next one.
      if (entries[1].revents & POLLIN) accept_one();
      for (std::size_t i = 2; i < entries.size(); ++i) {
        auto [connection, upstream] = owners[i - 2];
        // The client's entry may have closed the connection just before its upstream entry comes
        // up, so `done` is checked again. Hang-ups and errors also count as events: the read that
        // follows discovers the end.
        if (connection->done || entries[i].revents == 0) continue;
        if (upstream || connection->phase == Phase::tunnel) {
          relay(*connection, upstream);
        } else {
          handshake(*connection);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (Connection& connection : connections_) {
        if (!connection.done && connection.phase != Phase::tunnel && now > connection.deadline) {
          close_connection(connection);
        }
      }
      // Erasing waits until the pass is over, since `owners` points into the list.
      connections_.remove_if([](const Connection& connection) { return connection.done; });
    }
  }

  void accept_one() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Above the limit a client is accepted and closed at once; left in the backlog, it would make
    // every poll return immediately.
    if (connections_.size() >= kMaxConnections) {
      close_fd(fd);
      return;
    }
    Connection connection;
    connection.client = fd;
    if (tls_ != nullptr) {
      connection.tls = SSL_new(tls_);
      // This connection is not in the list yet, so it must be closed here or its descriptor would
      // leak.
      if (connection.tls == nullptr || SSL_set_fd(connection.tls, fd) != 1)
        return close_connection(connection);
      // Only sets the server role; the handshake runs inside the later SSL_read calls, so a slow
      // client does not hold up the loop, and the deadline set below covers it.
      SSL_set_accept_state(connection.tls);
    }
    connection.deadline = std::chrono::steady_clock::now() + kHandshakeTime;
    connections_.push_back(std::move(connection));
  }

  void relay(Connection& connection, bool from_upstream) {
    // Each side reads all the other sent before it sees the end, so one end closes the tunnel.
    if (from_upstream) {
      char buffer[16'384];
      const ssize_t got = ::recv(connection.upstream, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      // A result of 0 is the upstream's end of stream. The test for it comes first, so a negative
      // count is never converted to a size.
      if (got <= 0 || !write_client(connection, std::string_view(buffer, static_cast<std::size_t>(got)))) {
        close_connection(connection);
      }
      return;
    }
    std::string data;
    const Read read = read_client(connection, data);
    if (read == Read::later) return;
    if (read == Read::closed || !write_all(connection.upstream, data)) close_connection(connection);
  }

  // Called again whenever more bytes arrive. While a message is incomplete the parser returns
  // without removing anything from `in`, so the next call starts at the same message with more
  // data.
  void handshake(Connection& connection) {
    const Read read = read_client(connection, connection.in);
    if (read == Read::later) return;
    if (read == Read::closed) return close_connection(connection);
    if (connection.in.size() > kMaxHandshake) return close_connection(connection);
    // Goes through an unsigned type because char may be signed, in which case a length such as 200
    // would come out negative. The caller must have checked that the index is within `in`.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(connection.in[i]); };
    // Ports are in network order: bytes 0x1f 0x90 give 0x1f90 = 8080.
    const auto port_at = [&](std::size_t i) {
      return static_cast<std::uint16_t>(byte(i) << 8 | byte(i + 1));
    };
    std::string& in = connection.in;

    if (connection.phase == Phase::first && byte(0) == 5) {
      // The greeting is version, method count, then the methods: 05 01 00 has count 1 and is
      // complete at 3 bytes.
      if (in.size() < 2 || in.size() < 2u + byte(1)) return;
      // Method 0 is "no authentication", the one this proxy takes. Without it the reply is 0xff,
      // no acceptable method, and the connection closes.
      const bool plain = std::string_view(in).substr(2, byte(1)).find('\0') != std::string_view::npos;
      if (!write_client(connection, plain ? std::string("\x05\x00", 2) : std::string("\x05\xff", 2)) ||
          !plain) {
        return close_connection(connection);
      }
      // A client may send its request together with the greeting, so the remaining bytes are
      // parsed at once instead of waiting for another read that might never come.
      in.erase(0, 2u + byte(1));
      connection.phase = Phase::socks5_request;
      if (in.empty()) return;
    }
    if (connection.phase == Phase::socks5_request) {
      // Byte 4 is read below as the length of a name, so five bytes must be present before the
      // address form is examined.
      if (in.size() < 5) return;
      std::size_t end = 0;
      std::string host;
      Form form = Form::socks5_ipv4;
      if (byte(3) == 1) {
        end = 4 + 4 + 2;
        if (in.size() < end) return;
        host = std::to_string(byte(4)) + "." + std::to_string(byte(5)) + "." + std::to_string(byte(6)) + "." +
               std::to_string(byte(7));
      } else if (byte(3) == 4) {
        end = 4 + 16 + 2;
        if (in.size() < end) return;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, in.data() + 4, text, sizeof text);
        host = std::string("[") + text + "]";
        form = Form::socks5_ipv6;
      } else if (byte(3) == 3) {
        // For "localhost" the length byte is 9, so the request ends at 4 + 1 + 9 + 2 = 16 and the
        // port is in bytes 14 and 15.
        end = 4 + 1 + byte(4) + 2;
        if (in.size() < end) return;
        host = in.substr(5, byte(4));
        form = Form::socks5_name;
      } else {
        // Code 8 says that the address type is not supported. The explicit length of 10 is needed
        // because the reply contains zero bytes.
        write_client(connection, std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
        return close_connection(connection);
      }
      const std::uint16_t port = port_at(end - 2);
      const bool connect_command = byte(1) == 1;
      // Port and command are taken out before this erase shifts the bytes. What remains is early
      // tunnel data, which open() passes on.
      in.erase(0, end);
      // Builds the 10-byte reply: version, code, reserved byte, address type 1, then a zero IPv4
      // address and port.
      const auto reply = [](char code) {
        return std::string("\x05", 1) + code + std::string("\x00\x01\0\0\0\0\0\0", 8);
      };
      // Code 7 means that the command is not supported. Such a request never reaches open(), so it
      // does not appear in requests().
      if (!connect_command) {
        write_client(connection, reply('\x07'));
        return close_connection(connection);
      }
      // The codes are 0 for granted, 2 for forbidden by rule and 5 for connection refused. The
      // temporary strings live until the call returns, so open() may take them as views.
      open(connection, form, host, port, reply('\x00'), reply('\x02'), reply('\x05'));
      return;
    }
    if (byte(0) == 4) {
      // VN CD DSTPORT DSTIP USERID NUL [HOST NUL when DSTIP is 0.0.0.x, x not 0]
      if (in.size() < 9) return;
      // The user id starts at byte 8 and ends with a zero byte; it is skipped without being looked
      // at.
      const std::size_t user_end = in.find('\0', 8);
      if (user_end == std::string::npos) return;
      const bool by_name = byte(4) == 0 && byte(5) == 0 && byte(6) == 0 && byte(7) != 0;
      std::string host;
      std::size_t end = user_end + 1;
      if (by_name) {
        const std::size_t name_end = in.find('\0', end);
        if (name_end == std::string::npos) return;
        host = in.substr(end, name_end - end);
        end = name_end + 1;
      } else {
        host = std::to_string(byte(4)) + "." + std::to_string(byte(5)) + "." + std::to_string(byte(6)) + "." +
               std::to_string(byte(7));
      }
      const std::uint16_t port = port_at(2);
      const bool connect_command = byte(1) == 1;
      in.erase(0, end);
      // Code 0x5a grants and 0x5b rejects. SOCKS4 replies are always 8 bytes, and this proxy uses
      // the same rejection for refused and unreachable targets.
      const std::string granted("\x00\x5a\0\0\0\0\0\0", 8), rejected("\x00\x5b\0\0\0\0\0\0", 8);
      if (!connect_command) {
        write_client(connection, rejected);
        return close_connection(connection);
      }
      open(connection, by_name ? Form::socks4a : Form::socks4, host, port, granted, rejected, rejected);
      return;
    }
    // HTTP: "CONNECT host:port HTTP/1.1", headers, blank line.
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    const std::string line = in.substr(0, in.find("\r\n"));
    // Removes the head with its blank line; bytes behind it already belong to the tunnel.
    in.erase(0, head_end + 4);
    const std::size_t space = line.find(' ');
    const std::size_t second = line.find(' ', space + 1);
    const std::string target = space == std::string::npos || second == std::string::npos
                                   ? ""
                                   : line.substr(space + 1, second - space - 1);
    // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443".
    const std::size_t colon = target.rfind(':');
    if (!line.starts_with("CONNECT ") || colon == std::string::npos) {
      write_client(connection, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return close_connection(connection);
    }
    const unsigned long port = std::strtoul(target.c_str() + colon + 1, nullptr, 10);
    open(connection, Form::http_connect, target.substr(0, colon), static_cast<std::uint16_t>(port),
         "HTTP/1.1 200 Connection established\r\n\r\n", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  }

  // Records the request, then answers it as told; a tunnel also gets what the client sent after its request.
  void open(Connection& connection, Form form, const std::string& host, std::uint16_t port,
            std::string_view granted, std::string_view refused, std::string_view unreachable) {
    {
      // The lock covers just the append, not the network work below, so requests() does not wait
      // for a slow peer. Once a client has its reply, its request is already in the list.
      std::lock_guard lock(mutex_);
      requests_.push_back({form, host + ":" + std::to_string(port)});
    }
    // Read once, so a concurrent answer_with() cannot change the decision halfway through.
    const Answer answer = answer_;
    if (answer == Answer::drop) return close_connection(connection);
    if (answer == Answer::refuse) {
      write_client(connection, refused);
      return close_connection(connection);
    }
    connection.upstream = connect_loopback(host, port);
    if (connection.upstream < 0) {
      write_client(connection, unreachable);
      return close_connection(connection);
    }
    // The client gets its reply before any upstream byte, because the upstream socket is not
    // polled until the next pass.
    if (!write_client(connection, granted) || !write_all(connection.upstream, connection.in)) {
      return close_connection(connection);
    }
    connection.in.clear();
    connection.phase = Phase::tunnel;
  }

  int listener_ = -1;
  // The serving thread polls end 0; the destructor writes to end 1.
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::string certificate_pem_;
  std::atomic<bool> stopping_{false};
  std::atomic<Answer> answer_{Answer::tunnel};
  // Guards `requests_`; mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::list<Connection> connections_;  // touched by the serving thread only, and by the destructor after it
  std::thread thread_;
};

}  // namespace morvel::fakes

/*
 * Runs a small HTTPS server on its own threads. The constructor prepares the certificates, the TLS
 * context and the listening socket, then starts the accept thread, which hands each connection to
 * a thread running Handle(). That thread does the handshake, reads one request head, asks Answer()
 * for the scripted response, writes it and closes. Routes, the request log, open descriptors and
 * connection threads are shared under mu_. Shutdown ends the accept loop first, then the open
 * sockets, and joins the connection threads last.
 */
#include "testing/repo_server/repo_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kelmoria::reposerver {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Takes the oldest error queued by OpenSSL on this thread, so call it right after the failing
// call.
[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

PKey NewKey() {
  PKey key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) Fail("EVP_EC_gen");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Fail("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when the
// issuer is null).
Cert MakeCert(EVP_PKEY* key, const char* common_name, bool ca, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  Cert cert(X509_new(), &X509_free);
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until 24 hours from now, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate is its own signer. Its subject name must be filled in by
  // now, because the issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients check the host in the URL against these entries, and BaseUrl() uses the IP address,
    // so the IP entry is required.
    AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    Fail("X509_sign");
  }
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the bytes are copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Waits until `fd` is readable or `wake` fires; false on the wake.
bool WaitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The wake descriptor is checked first, so stopping wins when both are ready. Nothing reads
    // the eventfd, so a single write stays visible to every waiting thread.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

struct RepoServer::Tls {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, &SSL_CTX_free};
};

RepoServer::RepoServer(Options options) : tls_(std::make_unique<Tls>()) {
  // A client that hangs up mid-response must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  PKey ca_key = NewKey();
  Cert ca = MakeCert(ca_key.get(), "kelmoria test authority", true, nullptr, nullptr, 1);
  PKey server_key = NewKey();
  Cert server_cert(nullptr, &X509_free);
  if (options.foreign_certificate) {
    // The server certificate is signed by a second authority, while ca.pem below still holds the
    // first one, so the chain cannot verify against that file.
    PKey other_key = NewKey();
    Cert other = MakeCert(other_key.get(), "some other authority", true, nullptr, nullptr, 7);
    server_cert = MakeCert(server_key.get(), "127.0.0.1", false, other.get(), other_key.get(), 8);
  } else {
    server_cert = MakeCert(server_key.get(), "127.0.0.1", false, ca.get(), ca_key.get(), 2);
  }
  ca_file_ = dir_ / "ca.pem";
  // The temporary stream is flushed and closed at the end of this statement, so the file is on
  // disk before a client can be given its path.
  std::ofstream(ca_file_) << Pem(ca.get());

  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->ctx) Fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(tls_->ctx.get(), TLS1_2_VERSION);
  // The context takes its own references, so the local key and certificate may be released when
  // the constructor ends.
  if (SSL_CTX_use_certificate(tls_->ctx.get(), server_cert.get()) != 1) Fail("use certificate");
  if (SSL_CTX_use_PrivateKey(tls_->ctx.get(), server_key.get()) != 1) Fail("use key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
  }
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since the loop uses the socket, the eventfd and the TLS context at once.
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
}

RepoServer::~RepoServer() {
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Once the accept thread has ended, no new descriptor or thread can be added to the lists below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> connections;
  {
    std::lock_guard lock(mu_);
    // shutdown() makes blocked reads and writes return, but leaves closing to the connection's own
    // thread.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without mu_ held; each needs that lock to
    // finish, and joining under it would deadlock.
    connections = std::move(connections_);
  }
  connections.clear();  // joins
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string RepoServer::BaseUrl() const { return fmt::format("https://127.0.0.1:{}", port_); }

void RepoServer::Serve(const std::string& path, Response response) {
  ServeSequence(path, {std::move(response)});
}

void RepoServer::ServeSequence(const std::string& path, std::vector<Response> responses) {
  std::lock_guard lock(mu_);
  // Replaces any earlier route and restarts its sequence. An empty list makes the path answer 404.
  routes_[path] = Route{std::move(responses), 0};
}

void RepoServer::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  routes_.erase(path);
}

std::vector<std::string> RepoServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t RepoServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& t) {
    // Without a '?' find() gives npos and the whole target is compared. "/a?x=1" counts for "/a",
    // and requests answered with 404 count too.
    return t.substr(0, t.find('?')) == path;
  }));
}

void RepoServer::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested() && !stopping_) {
    if (!WaitReadable(listen_fd_, wake_fd_)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked again under the lock, because stopping may have begun while the connection was being
    // accepted.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Handle(fd); });
  }
}

Response RepoServer::Answer(const std::string& target) {
  std::lock_guard lock(mu_);
  requests_.push_back(target);
  auto it = routes_.find(target.substr(0, target.find('?')));
  if (it == routes_.end() || it->second.responses.empty()) return Response{404, "not found\n"};
  Route& r = it->second;
  // For responses 500, 500, 200 the index runs 0, 1, 2, 2 and so on. The empty check above keeps
  // size() - 1 from wrapping around.
  Response out = r.responses[std::min(r.next, r.responses.size() - 1)];
  ++r.next;
  return out;
}

void RepoServer::Handle(int fd) {
  SSL* ssl = SSL_new(tls_->ctx.get());
  SSL_set_fd(ssl, fd);
  // Every exit goes through here. The descriptor leaves open_fds_ before it is closed, both under
  // mu_, so the destructor cannot shut down a number the kernel has already reused.
  auto done = [&] {
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) return done();
  std::string request;
  char buf[4096];
  // Searches the whole buffer each time, so a blank line split across two reads is still found.
  // Reading also stops once 65536 bytes have arrived.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return done();
    request.append(buf, static_cast<size_t>(n));
  }
  // "GET <target> HTTP/1.1"
  size_t sp1 = request.find(' ');
  // A missing first space carries npos into sp2, so one check covers both. For "GET /a?b=1
  // HTTP/1.1" the spaces are at 3 and 10, giving the 6 characters "/a?b=1".
  size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return done();
  Response r = Answer(request.substr(sp1 + 1, sp2 - sp1 - 1));
  // Answer() has already recorded the request, so a held one still shows up in Hits().
  if (r.hang) {
    WaitReadable(fd, wake_fd_);  // the client closing, or the server stopping
    return done();
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                 r.status, Reason(r.status), r.body.size());
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  std::string_view parts[] = {head, r.body};
  for (std::string_view part : parts) {
    while (!part.empty()) {
      // Each write is capped at 1 MiB so that the length fits the int SSL_write takes.
      int n = SSL_write(ssl, part.data(), static_cast<int>(std::min<size_t>(part.size(), 1 << 20)));
      if (n <= 0) return done();
      part.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Sends the TLS close notice, so the client can tell a finished response from a cut connection.
  SSL_shutdown(ssl);
  done();
}

}  // namespace kelmoria::reposerver

// A real HTTPS server on loopback for repository tests. At construction it
// makes a test certificate authority and a server certificate for
// 127.0.0.1 and localhost (fresh keys every time; nothing is committed),
// writes the authority's certificate to a PEM file for the client's
// CA-file option, and starts listening on an ephemeral port.
//
// Routes answer GET requests by path (the query is not part of the match
// but is recorded). A route may answer with a sequence of responses, the
// last one repeating, to script failures such as "500 twice, then 200".
// Every request target is recorded in arrival order.
//
// Thread-safe: routes may change while requests are served. The destructor
// stops the server and joins every connection.
#ifndef KELMORIA_TESTING_REPO_SERVER_REPO_SERVER_H_
#define KELMORIA_TESTING_REPO_SERVER_REPO_SERVER_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kelmoria::reposerver {

struct Response {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Send nothing and hold the connection until the client gives up or the
  // server stops, for deadline tests.
  bool hang = false;
};

class RepoServer {
 public:
  struct Options {
    // Serve a certificate from an authority other than the one in
    // CaFile(), which a client trusting CaFile() must refuse.
    bool foreign_certificate = false;
  };

  RepoServer() : RepoServer(Options{}) {}
  explicit RepoServer(Options options);  // throws std::runtime_error on set-up failure
  ~RepoServer();
  RepoServer(const RepoServer&) = delete;
  RepoServer& operator=(const RepoServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string BaseUrl() const;
  // The PEM file of the authority a client should trust.
  const std::string& CaFile() const { return ca_file_; }

  void Serve(const std::string& path, Response response);
  // Successive requests get successive responses; the last one repeats.
  void ServeSequence(const std::string& path, std::vector<Response> responses);
  void Remove(const std::string& path);

  // Request targets (path and query) in arrival order.
  std::vector<std::string> Requests() const;
  // How many requests reached `path` (any query).
  size_t Hits(const std::string& path) const;

 private:
  struct Route {
    std::vector<Response> responses;
    size_t next = 0;
  };
  struct Tls;

  void AcceptLoop(std::stop_token stop);
  void Handle(int fd);
  Response Answer(const std::string& target);

  testsupport::TempDir dir_{"repo-server"};
  std::string ca_file_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accept loop and held connections
  int port_ = 0;

  mutable std::mutex mu_;  // guards routes_, requests_, open_fds_, connections_
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::jthread> connections_;
  std::atomic<bool> stopping_{false};
  std::jthread acceptor_;
};

}  // namespace kelmoria::reposerver

#endif  // KELMORIA_TESTING_REPO_SERVER_REPO_SERVER_H_

#include "server/server.h"

// clang-format off
// Before Asio: its coroutine header (Boost 1.74) uses std::exchange unincluded.
#include <utility>
// clang-format on
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "record/events_log.h"
#include "record/report.h"
#include "server/status_json.h"
#include "server/token.h"

namespace server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "name", "name:port", "[v6]", "[v6]:port" as the Host gives it: whether it
// names the station.
bool ourHost(const ServerConfig& config, unsigned short port, std::string_view host) {
  std::string_view name = host;
  std::string_view portText;
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
  }
  if (name.empty()) return false;
  if (!portText.empty() || colon != std::string_view::npos) {
    // The port as a browser writes it: no leading zero, no sign.
    if (portText != std::to_string(port)) return false;
  } else if (port != 80) {
    return false;
  }
  const std::string listen = config.listen.urlHost();
  for (const std::string_view known : {std::string_view("localhost"), std::string_view("127.0.0.1"),
                                       std::string_view("[::1]"), std::string_view(listen)})
    if (equalNoCase(name, known)) return true;
  return std::any_of(config.allowHosts.begin(), config.allowHosts.end(),
                     [&](const std::string& allowed) { return equalNoCase(name, allowed); });
}

}  // namespace

Admission admit(const ServerConfig& config, unsigned short port, bool command,
                std::string_view path, std::string_view host, const std::string* origin,
                std::string_view authorization) {
  if (!ourHost(config, port, host)) return Admission::Forbidden;
  if (origin != nullptr) {
    // The station's own page: http://HOST[:PORT] of a name it answers to.
    constexpr std::string_view kScheme = "http://";
    if (origin->size() <= kScheme.size() || !equalNoCase(origin->substr(0, 7), kScheme) ||
        !ourHost(config, port, std::string_view(*origin).substr(kScheme.size())))
      return Admission::Forbidden;
  }
  if (!command && config.listen.loopback) return Admission::Admitted;
  // The page holds no station data, and a browser cannot send the token on
  // the navigation to it; the page asks for the token itself.
  if (!command && path == "/") return Admission::Admitted;
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.size() <= kBearer.size() ||
      !equalNoCase(authorization.substr(0, kBearer.size()), kBearer))
    return Admission::Unauthorized;
  std::string_view given = authorization.substr(kBearer.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  return sameToken(std::string(given), config.token) ? Admission::Admitted
                                                     : Admission::Unauthorized;
}

namespace {

// At the end, how long the streams get to take the last events.
constexpr std::chrono::milliseconds kDrainTime{1000};

class Session;

using Response = http::response<http::string_body>;

std::string answerJson(bool accepted, const std::string& reason) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accepted"] = accepted;
  if (!accepted) j["reason"] = reason;
  // A reason may hold a slot's name from the request: bad UTF-8 is replaced.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string errorJson(std::string_view error) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = std::string(error);
  return j.dump();
}

}  // namespace

struct Server::Impl {
  Impl(ServerConfig c, StationSource& s, StationInfo i, Routes r)
      : config(std::move(c)), station(s), info(std::move(i)), routes(std::move(r)) {}

  ServerConfig config;
  StationSource& station;
  StationInfo info;
  Routes routes;
  unsigned short boundPort = 0;

  // The events' window: N of the first kept, the last published.
  std::mutex eventsMutex;
  std::deque<std::string> window;
  long long firstN = 1;
  long long lastN = 0;
  std::atomic<bool> wakePending{false};

  // The server's thread only.
  std::size_t connections = 0;
  std::size_t streams = 0;
  std::size_t turnedAway = 0;  // connections over the limit, being told so
  std::vector<std::weak_ptr<Session>> streaming;

  // Declared after what its handlers touch: destroyed first.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::atomic<bool> stopped{false};

  std::string eventId(long long n) const { return info.stationRun + "-" + std::to_string(n); }
  void accept();
  void wakeStreams();
  // Whether every stream has written all the events published so far.
  bool streamsDrained();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)), deadline_(stream_.get_executor()), server_(server) {
    ++server_.connections;
  }
  ~Session() {
    --server_.connections;
    if (streaming_) --server_.streams;
  }

  void start() { readRequest(); }
  void pump();
  // Nothing more to write: every event published has gone out, or it is closed.
  bool drained() const;

 private:
  void waitForNext();
  void readRequest();
  void onRead(beast::error_code ec);
  void handle();
  // `last`: the connection closes after it.
  void reply(Response response, bool last);
  void fail(http::status status, bool last, std::string body = {});
  void command(const std::string& path);
  void startStream();
  void watchClose();
  void close();
  void armDeadline(std::chrono::milliseconds ms);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  net::steady_timer deadline_;
  bool timedOut_ = false;
  Server::Impl& server_;
  bool closed_ = false;
  // An event stream's.
  bool streaming_ = false;
  bool writing_ = false;
  bool missed_ = false;
  long long cursor_ = 0;  // the last event sent
  std::string out_;
  std::array<char, 512> discard_{};
};

void Session::armDeadline(std::chrono::milliseconds ms) {
  timedOut_ = false;
  deadline_.expires_after(ms);
  deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    // Our own timer, not the stream's: the stream's would close the socket
    // before the 408 could be said.
    self->timedOut_ = true;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

void Session::waitForNext() {
  if (buffer_.size() > 0) {
    readRequest();
    return;
  }
  // Idle between requests: the next one's first byte, then the whole of it.
  armDeadline(server_.config.idleTime);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->deadline_.cancel();
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            self->readRequest();
                          });
}

void Session::readRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.config.headerLimit));
  parser_->body_limit(server_.config.bodyLimit);
  armDeadline(server_.config.requestTime);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->deadline_.cancel();
                     self->onRead(ec);
                   });
}

void Session::onRead(beast::error_code ec) {
  if (timedOut_) return fail(http::status::request_timeout, true);
  if (ec == http::error::header_limit)
    return fail(http::status::request_header_fields_too_large, true);
  if (ec == http::error::body_limit) return fail(http::status::payload_too_large, true);
  if (ec == http::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted)
    return close();
  if (ec) return fail(http::status::bad_request, true);
  // A route that throws costs its request, never the server's thread.
  try {
    handle();
  } catch (const std::exception&) {
    fail(http::status::internal_server_error, true);
  }
}

void Session::fail(http::status status, bool last, std::string body) {
  Response response{status, 11};
  response.set(http::field::content_type, "application/json");
  if (status == http::status::unauthorized) response.set(http::field::www_authenticate, "Bearer");
  response.body() = body.empty() ? errorJson(view(http::obsolete_reason(status))) : std::move(body);
  reply(std::move(response), last);
}

void Session::reply(Response response, bool last) {
  response.set(http::field::server, "baseloader");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(!last);
  response.prepare_payload();
  auto shared = std::make_shared<Response>(std::move(response));
  stream_.expires_after(server_.config.idleTime);
  http::async_write(stream_, *shared,
                    [self = shared_from_this(), shared, last](beast::error_code ec, std::size_t) {
                      self->stream_.expires_never();
                      if (ec || last) return self->close();
                      self->waitForNext();
                    });
}

void Session::handle() {
  const auto& request = parser_->get();
  const std::string target(request.target());
  const std::string path = target.substr(0, target.find('?'));
  const bool isCommand = request.method() == http::verb::post;
  const auto origin = request.find(http::field::origin);
  const std::string originText =
      origin == request.end() ? std::string() : std::string(origin->value());
  const bool last = !request.keep_alive();
  switch (admit(server_.config, server_.boundPort, isCommand, path,
                view(request[http::field::host]), origin == request.end() ? nullptr : &originText,
                view(request[http::field::authorization]))) {
    case Admission::Forbidden:
      return fail(http::status::forbidden, true);
    case Admission::Unauthorized:
      return fail(http::status::unauthorized, last);
    case Admission::Admitted:
      break;
  }
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  if (path.rfind("/api/v1/", 0) == 0 && isCommand) return command(path);
  if (path == "/api/v1/status") {
    if (!get) return fail(http::status::method_not_allowed, last);
    long long lastEvent = 0;
    {
      const std::lock_guard<std::mutex> lock(server_.eventsMutex);
      lastEvent = server_.lastN;
    }
    Response response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = statusJson(server_.station.view(), server_.station.tallies(), server_.info,
                                 lastEvent > 0 ? server_.eventId(lastEvent) : std::string());
    if (request.method() == http::verb::head) response.body().clear();
    return reply(std::move(response), last);
  }
  if (path == "/api/v1/events") {
    if (!get) return fail(http::status::method_not_allowed, last);
    if (server_.streams >= server_.config.maxStreams)
      return fail(http::status::service_unavailable, true);
    return startStream();
  }
  if (const Handler* handler = server_.routes.find(path)) {
    if (!get) return fail(http::status::method_not_allowed, last);
    const Reply made = (*handler)(RequestContext{server_.station, server_.info});
    Response response{static_cast<http::status>(made.status), 11};
    response.set(http::field::content_type, made.contentType);
    for (const auto& [name, value] : made.headers) response.set(name, value);
    if (request.method() != http::verb::head) response.body() = made.body;
    return reply(std::move(response), last);
  }
  fail(http::status::not_found, last);
}

void Session::command(const std::string& path) {
  const auto& request = parser_->get();
  const bool last = !request.keep_alive();
  station::Command command;
  constexpr std::string_view kSlots = "/api/v1/slots/";
  if (path == "/api/v1/stop") {
    command.kind = station::Command::Kind::Stop;
  } else if (path == "/api/v1/cancel") {
    command.kind = station::Command::Kind::Cancel;
  } else if (path.rfind(kSlots, 0) == 0) {
    const std::string rest = path.substr(kSlots.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return fail(http::status::not_found, last);
    const std::string name = rest.substr(0, slash);
    const std::string verb = rest.substr(slash + 1);
    if (verb == "next")
      command.kind = station::Command::Kind::Next;
    else if (verb == "clear")
      command.kind = station::Command::Kind::Clear;
    else if (verb == "scan")
      command.kind = station::Command::Kind::Scan;
    else
      return fail(http::status::not_found, last);
    const auto& names = server_.info.slots;
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end())
      return fail(http::status::not_found, last, answerJson(false, "there is no slot " + name));
    command.slot = static_cast<std::size_t>(it - names.begin());
    if (command.kind == station::Command::Kind::Scan) {
      std::string serial = request.body();
      while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
      command.serial = serial;
    }
  } else {
    return fail(http::status::not_found, last);
  }
  const station::CommandResult result = server_.station.submit(command);
  Response response{http::status::ok, 11};
  if (result.status == station::CommandResult::Status::NoSuchSlot)
    response.result(http::status::not_found);
  else if (result.status == station::CommandResult::Status::Refused)
    response.result(http::status::conflict);
  response.set(http::field::content_type, "application/json");
  response.body() = answerJson(result.accepted(), result.reason);
  reply(std::move(response), last);
}

void Session::startStream() {
  streaming_ = true;
  ++server_.streams;
  const auto& request = parser_->get();
  const std::string resume(request["Last-Event-ID"]);
  {
    const std::lock_guard<std::mutex> lock(server_.eventsMutex);
    cursor_ = server_.lastN;
    if (!resume.empty()) {
      const std::size_t dash = resume.rfind('-');
      long long n = -1;
      if (dash != std::string::npos && resume.substr(0, dash) == server_.info.stationRun) {
        const char* begin = resume.data() + dash + 1;
        const char* end = resume.data() + resume.size();
        const auto [at, ec] = std::from_chars(begin, end, n);
        if (ec != std::errc() || at != end) n = -1;
      }
      // Every event after n is still kept: from there; else "missed", then from now.
      if (n >= server_.firstN - 1 && n <= server_.lastN)
        cursor_ = n;
      else
        missed_ = true;
    }
  }
  std::erase_if(server_.streaming, [](const std::weak_ptr<Session>& s) { return s.expired(); });
  server_.streaming.push_back(weak_from_this());
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::server, "baseloader");
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-store");
  // The stream's body lasts until the connection ends.
  head.keep_alive(false);
  auto shared = std::make_shared<http::response<http::empty_body>>(std::move(head));
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*shared);
  writing_ = true;
  stream_.expires_after(server_.config.idleTime);
  http::async_write_header(
      stream_, *serializer,
      [self = shared_from_this(), shared, serializer](beast::error_code ec, std::size_t) {
        self->stream_.expires_never();
        self->writing_ = false;
        if (ec) return self->close();
        self->watchClose();
        self->pump();
      });
}

void Session::watchClose() {
  // What a reader sends on its stream is dropped; its end ends the stream.
  stream_.socket().async_read_some(net::buffer(discard_),
                                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec) return self->close();
                                     self->watchClose();
                                   });
}

void Session::pump() {
  if (!streaming_ || writing_ || closed_) return;
  out_.clear();
  {
    const std::lock_guard<std::mutex> lock(server_.eventsMutex);
    // A reader so slow that the window passed it by: it missed events.
    if (cursor_ < server_.firstN - 1) {
      missed_ = true;
      cursor_ = server_.lastN;
    }
    if (missed_) {
      record::StationEvent missed;
      missed.kind = record::StationEvent::Kind::Missed;
      missed.timeMs = wallClockMs();
      std::string line = record::eventLine(missed, server_.info.stationRun);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out_ += "id: " + server_.eventId(cursor_) + "\nevent: missed\ndata: " + line + "\n\n";
      missed_ = false;
    }
    for (long long n = cursor_ + 1; n <= server_.lastN && out_.size() < std::size_t{256} * 1024;
         ++n) {
      const std::string& line = server_.window[static_cast<std::size_t>(n - server_.firstN)];
      out_ += "id: " + server_.eventId(n) + "\ndata: " + line + "\n\n";
      cursor_ = n;
    }
  }
  if (out_.empty()) return;
  writing_ = true;
  stream_.expires_after(server_.config.idleTime);
  net::async_write(stream_, net::buffer(out_),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->stream_.expires_never();
                     self->writing_ = false;
                     if (ec) return self->close();
                     self->pump();
                   });
}

bool Session::drained() const {
  if (closed_ || !streaming_) return true;
  if (writing_) return false;
  const std::lock_guard<std::mutex> lock(server_.eventsMutex);
  return cursor_ >= server_.lastN;
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  deadline_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

// Past the connections' limit: told so in a few bytes, then closed.
void turnAway(tcp::socket socket, Server::Impl& server) {
  if (server.turnedAway >= 16) return;  // the socket closes as it goes
  ++server.turnedAway;
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto busy = std::make_shared<Response>(http::status::service_unavailable, 11);
  busy->set(http::field::server, "baseloader");
  busy->set(http::field::content_type, "application/json");
  busy->body() = errorJson("too many connections");
  busy->keep_alive(false);
  busy->prepare_payload();
  stream->expires_after(std::chrono::seconds(2));
  http::async_write(*stream, *busy, [stream, busy, &server](beast::error_code, std::size_t) {
    --server.turnedAway;
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
  });
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || stopped) return;
    if (!ec) {
      if (connections >= config.maxConnections)
        turnAway(std::move(socket), *this);
      else
        std::make_shared<Session>(std::move(socket), *this)->start();
    }
    accept();
  });
}

void Server::Impl::wakeStreams() {
  wakePending = false;
  std::vector<std::weak_ptr<Session>> live;
  for (const std::weak_ptr<Session>& weak : streaming) {
    if (const std::shared_ptr<Session> session = weak.lock()) {
      session->pump();
      live.push_back(weak);
    }
  }
  streaming.swap(live);
}

Server::Server(ServerConfig config, StationSource& station, StationInfo info, Routes routes)
    : impl_(
          std::make_unique<Impl>(std::move(config), station, std::move(info), std::move(routes))) {}

Server::~Server() { stop(); }

bool Server::start(std::string& error) {
  Impl& s = *impl_;
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(s.config.listen.address, ec),
                               s.config.listen.port);
  if (!ec) s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + s.config.listen.urlHost() + ":" +
            std::to_string(s.config.listen.port) + ": " + ec.message();
    return false;
  }
  s.boundPort = s.acceptor.local_endpoint().port();
  s.accept();
  s.thread = std::thread([&s] { s.ioc.run(); });
  return true;
}

unsigned short Server::port() const { return impl_->boundPort; }

std::string Server::url() const {
  return "http://" + impl_->config.listen.urlHost() + ":" + std::to_string(impl_->boundPort) + "/";
}

void Server::publish(const std::string& line) {
  Impl& s = *impl_;
  {
    const std::lock_guard<std::mutex> lock(s.eventsMutex);
    std::string kept = line;
    if (!kept.empty() && kept.back() == '\n') kept.pop_back();
    s.window.push_back(std::move(kept));
    ++s.lastN;
    while (s.window.size() > std::max<std::size_t>(s.config.eventWindow, 1)) {
      s.window.pop_front();
      ++s.firstN;
    }
  }
  // One wake for a burst of events.
  if (!s.wakePending.exchange(true)) net::post(s.ioc, [&s] { s.wakeStreams(); });
}

bool Server::Impl::streamsDrained() {
  return std::ranges::all_of(streaming, [](const std::weak_ptr<Session>& weak) {
    const std::shared_ptr<Session> session = weak.lock();
    return !session || session->drained();
  });
}

void Server::stop() {
  Impl& s = *impl_;
  if (s.stopped.exchange(true)) return;
  // The station's last events (its closed one among them) go out to the
  // streams before they end; a reader that does not take them is not
  // waited for past the bound.
  struct Drain {
    std::mutex mutex;
    std::condition_variable done;
    bool over = false;
  };
  const auto drain = std::make_shared<Drain>();
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  const auto timer = std::make_shared<net::steady_timer>(s.ioc);
  const auto finish = [drain] {
    const std::lock_guard<std::mutex> lock(drain->mutex);
    drain->over = true;
    drain->done.notify_all();
  };
  const auto look = std::make_shared<std::function<void()>>();
  *look = [&s, timer, deadline, finish, weakLook = std::weak_ptr<std::function<void()>>(look)] {
    s.wakeStreams();
    if (s.streamsDrained() || std::chrono::steady_clock::now() >= deadline) return finish();
    timer->expires_after(std::chrono::milliseconds(10));
    timer->async_wait([weakLook](beast::error_code ec) {
      if (const auto again = weakLook.lock(); again && !ec) (*again)();
    });
  };
  net::post(s.ioc, [look] { (*look)(); });
  {
    std::unique_lock<std::mutex> lock(drain->mutex);
    drain->done.wait_for(lock, kDrainTime + std::chrono::milliseconds(500),
                         [&] { return drain->over; });
  }
  s.ioc.stop();
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace server

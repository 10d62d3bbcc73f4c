// The station's HTTP server on loopback, through a plain Beast client: who
// may do what, the limits, the commands' answers, and the events' stream
// with its window. The station behind it is the test's: it records what
// it is told and answers as the test says. Every client wait is bounded.
#include "server/server.h"

// clang-format off
// Before Asio: its coroutine header (Boost 1.74) uses std::exchange unincluded.
#include <utility>
// clang-format on

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "record/events_log.h"
#include "server/listen.h"
#include "server/status_json.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr const char* kToken = "s3cret-token";
// Event ids are built on this: the run, a dash and the event's number, so the fourth event
// published is 00aa11bb22cc33dd-4.
constexpr const char* kRun = "00aa11bb22cc33dd";

// The server calls the three overrides while the test waits in a client, so they lock. The tests
// set and read the fields directly and without the lock, which relies on doing so between
// requests: set before sending, read after the answer has come.
class RecordingStation final : public server::StationSource {
 public:
  ui::StationView view() override {
    const std::lock_guard<std::mutex> lock(mutex);
    return shown;
  }
  std::vector<ui::SlotTally> tallies() override {
    const std::lock_guard<std::mutex> lock(mutex);
    return tally;
  }
  // The command is recorded whatever the answer is, so taken counts what reached the station,
  // refused commands included.
  station::CommandResult submit(const station::Command& command) override {
    const std::lock_guard<std::mutex> lock(mutex);
    taken.push_back(command);
    return answer;
  }
  std::mutex mutex;
  ui::StationView shown;
  std::vector<ui::SlotTally> tally;
  std::vector<station::Command> taken;
  // Left as constructed it is answered with 200; a test that wants 409 or 404 sets it before
  // posting.
  station::CommandResult answer;
};

// While ok is false the other fields keep their defaults, so a check of status alone also fails on
// a lost connection: it sees 0.
struct Answer {
  bool ok = false;  // a whole response came in time
  unsigned status = 0;
  std::string body;
  std::string contentType;
};

// One connection of the test's; each call runs its own io_context for at
// most 10 s.
class Client {
 public:
  explicit Client(unsigned short port, std::string address = "127.0.0.1")
      : stream_(ioc_), port_(port), address_(std::move(address)) {}
  // The pattern of every call here: set the deadline, start one operation, run until its handler
  // has run. The deadline has to be set anew each time, since it is a point in time and not a
  // length per operation.
  bool connect() {
    bool done = false;
    stream_.expires_after(std::chrono::seconds(10));
    stream_.async_connect(tcp::endpoint(net::ip::make_address(address_), port_),
                          [&](beast::error_code ec) { done = !ec; });
    run();
    return done;
  }
  // Writes the bytes as they are, so a test can send a request that is not complete. The buffer
  // only points at them, which holds because run() comes back after the write has ended.
  bool send(const std::string& bytes) {
    bool done = false;
    stream_.expires_after(std::chrono::seconds(10));
    net::async_write(stream_, net::buffer(bytes),
                     [&](beast::error_code ec, std::size_t) { done = !ec; });
    run();
    return done;
  }
  Answer read() {
    Answer answer;
    // A parser takes one message, so each read makes its own. What was read past that message
    // stays in buffer_ for the next call.
    http::response_parser<http::string_body> parser;
    // 1 MiB; a longer body ends the read with an error, and ok stays false.
    parser.body_limit(1 << 20);
    stream_.expires_after(std::chrono::seconds(10));
    http::async_read(stream_, buffer_, parser,
                     [&](beast::error_code ec, std::size_t) { answer.ok = !ec; });
    run();
    if (!answer.ok) return answer;
    answer.status = parser.get().result_int();
    answer.body = parser.get().body();
    answer.contentType = std::string(parser.get()[http::field::content_type]);
    return answer;
  }
  // One request and its response on the open connection, which can then be used for the next. Host
  // is filled in from port_ unless the caller gives one, and the caller's must be spelled "Host"
  // exactly: field names match in any case in set(), so a "host" would be overwritten by the
  // default.
  Answer request(http::verb verb, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::string& body = {}) {
    // 11 is HTTP/1.1, where the connection stays open after the response unless one side says
    // otherwise.
    http::request<http::string_body> req{verb, target, 11};
    bool host = false;
    for (const auto& [name, value] : headers) {
      req.set(name, value);
      host = host || name == "Host";
    }
    if (!host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.body() = body;
    // Sets Content-Length from the body, and for a POST also when the body is empty (0), so the
    // body has to be in place before it.
    req.prepare_payload();
    bool written = false;
    stream_.expires_after(std::chrono::seconds(10));
    http::async_write(stream_, req, [&](beast::error_code ec, std::size_t) { written = !ec; });
    run();
    if (!written) return {};
    return read();
  }
  // The event stream's head, then its events as they come: up to `count`
  // of them ("id", "event" and "data" by the lines), within 10 s.
  bool openStream(const std::string& lastEventId = {}) {
    // Only the head is read here, since the body has no end to wait for. True means that a head
    // came, whatever its status: a refused stream returns true with 503 in streamStatus. Event
    // bytes that arrived along with the head are left in buffer_ for events().
    http::request<http::empty_body> req{http::verb::get, "/api/v1/events", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!lastEventId.empty()) req.set("Last-Event-ID", lastEventId);
    bool written = false;
    stream_.expires_after(std::chrono::seconds(10));
    http::async_write(stream_, req, [&](beast::error_code ec, std::size_t) { written = !ec; });
    run();
    if (!written) return false;
    // A fresh parser for each call, as a used one cannot take a second head.
    head_.emplace();
    bool read = false;
    stream_.expires_after(std::chrono::seconds(10));
    http::async_read_header(stream_, buffer_, *head_,
                            [&](beast::error_code ec, std::size_t) { read = !ec; });
    run();
    streamStatus = read ? head_->get().result_int() : 0;
    return read;
  }
  unsigned streamStatus = 0;
  struct Event {
    std::string id, event, data;
  };
  // Takes whole blocks out of buffer_ first and reads more only when they are too few, so events
  // left over from the last call or from openStream() are not lost. Fewer than count come back if
  // a read fails or times out; the deadline starts again with each read.
  std::vector<Event> events(std::size_t count) {
    std::vector<Event> got;
    for (;;) {
      std::string text = beast::buffers_to_string(buffer_.data());
      std::size_t end;
      // A blank line ends an event. For "id: r-4\ndata: {}\n\n" end is 16: the block is the first
      // 17 bytes, and 18 are consumed.
      while ((end = text.find("\n\n")) != std::string::npos && got.size() < count) {
        Event e;
        std::size_t at = 0;
        // The block keeps its last newline, so every line in it has one. Without it the find below
        // would give npos for the last line, nl + 1 would wrap to 0 and the loop would start over.
        const std::string block = text.substr(0, end + 1);
        while (at < block.size()) {
          const std::size_t nl = block.find('\n', at);
          const std::string line = block.substr(at, nl - at);
          at = nl + 1;
          const std::size_t colon = line.find(": ");
          // A line that isn't "field: value" is passed over, and a field that is absent leaves its
          // string empty: an event without a name has event "".
          if (colon == std::string::npos) continue;
          const std::string field = line.substr(0, colon), value = line.substr(colon + 2);
          if (field == "id") e.id = value;
          if (field == "event") e.event = value;
          if (field == "data") e.data = value;
        }
        got.push_back(e);
        buffer_.consume(end + 2);
        // Consuming moves the start of the buffer, so the text is taken again before the next
        // search.
        text = beast::buffers_to_string(buffer_.data());
      }
      if (got.size() >= count) return got;
      bool more = false;
      stream_.expires_after(std::chrono::seconds(10));
      stream_.async_read_some(buffer_.prepare(4096), [&](beast::error_code ec, std::size_t n) {
        more = !ec;
        // Prepared space becomes part of the buffer only by commit, and only the n bytes that came
        // count.
        if (more) buffer_.commit(n);
      });
      run();
      if (!more) return got;
    }
  }
  // Whether the server closed the connection (a read ends), within 10 s.
  bool closedByServer() {
    // A read that ends in an error other than the timeout counts as closed, be it an end of stream
    // or a reset. Bytes arriving instead give false and are kept in buffer_, so the last response
    // must have been read first.
    bool ended = false;
    stream_.expires_after(std::chrono::seconds(10));
    stream_.async_read_some(buffer_.prepare(4096), [&](beast::error_code ec, std::size_t n) {
      ended = ec && ec != beast::error::timeout;
      if (!ec) buffer_.commit(n);
    });
    run();
    return ended;
  }

 private:
  void run() {
    // An io_context that ran out of work is stopped, and would return at once from the next run
    // with the new handler not called.
    ioc_.restart();
    // Longer than the streams' 10 s on purpose: a stuck operation is ended by its own deadline and
    // its handler runs within the 2 s left. The handlers write to locals of the caller by
    // reference, so they must be done before run() returns.
    ioc_.run_for(std::chrono::seconds(12));
  }
  // Declared before stream_, which is built on it and has to be destroyed first.
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::empty_body>> head_;
  unsigned short port_;
  std::string address_;
};

// A line that differs for each n in slot and time: 4 gives S4 at 1700000000004. The id isn't in
// here; the server counts what is published, so the tests publish from 1 upwards to have n and the
// id's number agree.
std::string eventLine(int n) {
  record::StationEvent e;
  e.kind = record::StationEvent::Kind::Present;
  e.timeMs = 1700000000000 + n;
  e.slot = "S" + std::to_string(n);
  return record::eventLine(e, kRun);
}

// SetUp fills the config and the station but starts nothing, so that a test can change config
// first and then call start(). host(), get() and post() use the port and need a started server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.token = kToken;
    info.stationRun = kRun;
    info.slots = {"A1", "B2"};
    info.imageBytes = 4002;
    info.imageSha256 = "ab12";
    ui::SlotView a;
    a.name = "A1";
    a.key = "1";
    a.state = ui::SlotView::State::Loading;
    a.block = 7;
    a.blocks = 63;
    a.accepted = 6;
    ui::SlotView b;
    b.name = "B2";
    b.key = "2";
    b.state = ui::SlotView::State::Quarantined;
    b.why = "the device refused block 2";
    b.failed = 3;
    // Slots and tallies are matched by index, in the order of info.slots: 0 is A1 and 1 is B2. All
    // three have to change together.
    station.shown.slots = {a, b};
    station.shown.loaded = 5;
    station.shown.failed = 3;
    station.shown.quarantined = 1;
    station.shown.elapsedMs = 65000;
    ui::SlotTally ta;
    ta.loaded = 5;
    ta.kinds[0] = 5;
    ta.loadedSeconds = 12.5;
    ui::SlotTally tb;
    tb.failed = 3;
    // Index 1 is the kind that the status shows as "refused" under by_kind.
    tb.kinds[1] = 3;
    tb.quarantined = true;
    station.tally = {ta, tb};
  }
  void start(server::Routes routes = {}) {
    // May be called again within one test: the assignment destroys the server before, and the new
    // one starts listening after that.
    served = std::make_unique<server::Server>(config, station, info, std::move(routes));
    std::string error;
    ASSERT_TRUE(served->start(error)) << error;
    port = served->port();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // A new connection for each call. If it fails the answer's status is 0, which no expected status
  // equals.
  Answer get(const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    Client c(port);
    if (!c.connect()) return {};
    return c.request(http::verb::get, target, headers);
  }
  // The token is sent by default. Giving headers replaces the whole list, so {} posts without a
  // token, and a test that adds an Origin has to repeat Authorization.
  Answer post(const std::string& target, const std::string& body = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {
                  {"Authorization", std::string("Bearer ") + kToken}}) const {
    Client c(port);
    if (!c.connect()) return {};
    return c.request(http::verb::post, target, headers, body);
  }

  server::ServerConfig config;
  server::StationInfo info;
  RecordingStation station;
  // Declared after the station, so it is destroyed before it: the server works on the fixture's
  // station and not on a copy, as its mutex can't be copied.
  std::unique_ptr<server::Server> served;
  unsigned short port = 0;
};

TEST(ListenTest, AddressesAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    unsigned port;
    bool loopback;
  } cases[] = {
      {"8080", true, "127.0.0.1", 8080, true},
      {"0", true, "127.0.0.1", 0, true},
      {"127.0.0.1:9", true, "127.0.0.1", 9, true},
      {"localhost:9", true, "127.0.0.1", 9, true},
      {"[::1]:8080", true, "::1", 8080, true},
      {"0.0.0.0:80", true, "0.0.0.0", 80, false},
      {"192.168.1.4:80", true, "192.168.1.4", 80, false},
      {"[::]:80", true, "::", 80, false},
      {"65536", false, "", 0, false},
      {"", false, "", 0, false},
      {"80x", false, "", 0, false},
      {"::1:80", false, "", 0, false},
      {"[::1]80", false, "", 0, false},
      {"example.com:80", false, "", 0, false},
  };
  for (const Case& c : cases) {
    server::ListenAddress listen;
    std::string error;
    ASSERT_EQ(server::parseListen(c.text, listen, error), c.ok) << c.text << ": " << error;
    if (!c.ok) {
      // The message has to name the option, so that the user can tell which argument was wrong.
      EXPECT_NE(error.find("--listen"), std::string::npos);
      continue;
    }
    EXPECT_EQ(listen.address, c.address) << c.text;
    EXPECT_EQ(listen.port, c.port) << c.text;
    EXPECT_EQ(listen.loopback, c.loopback) << c.text;
  }
}

TEST(AdmitTest, HostOriginAndToken) {
  server::ServerConfig config;
  config.token = kToken;
  // Listed without a port; the request's Host still has to carry the server's own.
  config.allowHosts = {"station7.line.example"};
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::string own = "http://localhost:8080";
  const std::string foreign = "http://evil.example";
  // The right host on another port is another origin, and so is the right host and port under
  // https below.
  const std::string foreignPort = "http://127.0.0.1:9999";
  const std::string https = "https://127.0.0.1:8080";
  using A = server::Admission;
  // A null origin means that the request had no such header, which is let through; one that is
  // present has to be the server's own. The port in Host is compared strictly: 8081, 08080, an
  // empty one and none at all are refused for 8080. Host and Origin come before the token: a
  // foreign origin with the right token is Forbidden, not Unauthorized.
  struct Case {
    bool loopback;
    bool command;
    const char* host;
    const std::string* origin;
    std::string auth;
    A want;
    // The last member with a default, so that the cases about host and token can leave it out.
    const char* path = "/api/v1/status";
  } cases[] = {
      {true, false, "127.0.0.1:8080", nullptr, "", A::Admitted},
      {true, false, "localhost:8080", nullptr, "", A::Admitted},
      {true, false, "LocalHost:8080", nullptr, "", A::Admitted},
      {true, false, "[::1]:8080", nullptr, "", A::Admitted},
      {true, false, "station7.line.example:8080", nullptr, "", A::Admitted},
      {true, false, "rebind.attacker.example:8080", nullptr, "", A::Forbidden},
      {true, false, "127.0.0.1:8081", nullptr, "", A::Forbidden},
      {true, false, "127.0.0.1", nullptr, "", A::Forbidden},
      {true, false, "127.0.0.1:08080", nullptr, "", A::Forbidden},
      {true, false, "127.0.0.1:", nullptr, "", A::Forbidden},
      {true, false, "", nullptr, "", A::Forbidden},
      {true, false, "127.0.0.1:8080", &own, "", A::Admitted},
      {true, false, "127.0.0.1:8080", &foreign, "", A::Forbidden},
      {true, false, "127.0.0.1:8080", &foreignPort, "", A::Forbidden},
      {true, false, "127.0.0.1:8080", &https, "", A::Forbidden},
      {true, true, "127.0.0.1:8080", nullptr, "", A::Unauthorized},
      {true, true, "127.0.0.1:8080", nullptr, "Bearer wrong", A::Unauthorized},
      {true, true, "127.0.0.1:8080", nullptr, std::string("Bearer ") + kToken + "x",
       A::Unauthorized},
      {true, true, "127.0.0.1:8080", nullptr, std::string("Basic ") + kToken, A::Unauthorized},
      {true, true, "127.0.0.1:8080", nullptr, bearer, A::Admitted},
      {true, true, "127.0.0.1:8080", &foreign, bearer, A::Forbidden},
      {false, false, "127.0.0.1:8080", nullptr, "", A::Unauthorized},
      {false, false, "127.0.0.1:8080", nullptr, bearer, A::Admitted},
      // Off loopback only the page itself is open; it asks for the token.
      {false, false, "127.0.0.1:8080", nullptr, "", A::Admitted, "/"},
      {false, false, "127.0.0.1:8080", &own, "", A::Admitted, "/"},
      {false, false, "rebind.attacker.example:8080", nullptr, "", A::Forbidden, "/"},
      {false, false, "127.0.0.1:8080", &foreign, "", A::Forbidden, "/"},
      {false, true, "127.0.0.1:8080", nullptr, "", A::Unauthorized, "/"},
      {false, false, "127.0.0.1:8080", nullptr, "", A::Unauthorized, "/api/v1/events"},
      {false, false, "127.0.0.1:8080", nullptr, "", A::Unauthorized, "/metrics"},
      {false, false, "127.0.0.1:8080", nullptr, "", A::Unauthorized, "/index.html"},
      {false, false, "127.0.0.1:8080", nullptr, "Bearer wrong", A::Unauthorized, "/metrics"},
  };
  for (const Case& c : cases) {
    config.listen.loopback = c.loopback;
    EXPECT_EQ(server::admit(config, 8080, c.command, c.path, c.host, c.origin, c.auth), c.want)
        << c.path << " host " << c.host << " origin " << (c.origin ? *c.origin : "none") << " auth "
        << c.auth << " loopback " << c.loopback;
  }
}

TEST_F(ServerTest, StatusIsTheStationsViewAndTallies) {
  start();
  // Published with no stream open, and counted all the same: last_event_id below ends in -1.
  served->publish(eventLine(1));
  const Answer a = get("/api/v1/status");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.contentType, "application/json");
  const nlohmann::json j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["schema"], server::kStatusSchema);
  EXPECT_EQ(j["station_run"], kRun);
  EXPECT_EQ(j["last_event_id"], std::string(kRun) + "-1");
  EXPECT_EQ(j["loaded"], 5);
  EXPECT_EQ(j["failed"], 3);
  EXPECT_EQ(j["quarantined"], 1);
  EXPECT_EQ(j["elapsed_ms"], 65000);
  EXPECT_EQ(j["image"]["bytes"], 4002);
  ASSERT_EQ(j["slots"].size(), 2u);
  EXPECT_EQ(j["slots"][0]["name"], "A1");
  EXPECT_EQ(j["slots"][0]["state"], "loading");
  EXPECT_EQ(j["slots"][0]["block"], 7);
  EXPECT_EQ(j["slots"][0]["blocks"], 63);
  EXPECT_EQ(j["slots"][0]["tally"]["loaded"], 5);
  EXPECT_EQ(j["slots"][0]["tally"]["loaded_seconds"], 12.5);
  EXPECT_EQ(j["slots"][1]["state"], "quarantined");
  EXPECT_EQ(j["slots"][1]["reason"], "the device refused block 2");
  EXPECT_EQ(j["slots"][1]["tally"]["by_kind"]["refused"], 3);
  EXPECT_EQ(j["slots"][1]["tally"]["quarantined"], true);
}

// A refusal must leave the connection usable, so each round puts a 401 between two requests that
// succeed. Of the six stops sent in three rounds the three with the token reach the station.
TEST_F(ServerTest, OneConnectionServesRequestAfterRequest) {
  start();
  served->publish(eventLine(1));
  Client c(port);
  ASSERT_TRUE(c.connect());
  for (int i = 0; i < 3; ++i) {
    const Answer status = c.request(http::verb::get, "/api/v1/status", {});
    ASSERT_TRUE(status.ok) << i;
    EXPECT_EQ(status.status, 200u);
    const Answer refused = c.request(http::verb::post, "/api/v1/stop", {});
    ASSERT_TRUE(refused.ok) << i;
    EXPECT_EQ(refused.status, 401u);
    const Answer command = c.request(http::verb::post, "/api/v1/stop",
                                     {{"Authorization", std::string("Bearer ") + kToken}});
    ASSERT_TRUE(command.ok) << i;
    EXPECT_EQ(command.status, 200u);
  }
  EXPECT_EQ(station.taken.size(), 3u);
}

TEST_F(ServerTest, CommandsGoToTheStationAndAnswerItsResult) {
  start();
  using K = station::Command::Kind;
  struct Case {
    const char* target;
    const char* body;
    K kind;
    std::size_t slot;
    const char* serial;
  } cases[] = {
      {"/api/v1/slots/A1/next", "", K::Next, 0, ""},
      {"/api/v1/slots/B2/clear", "", K::Clear, 1, ""},
      {"/api/v1/slots/B2/scan", "SN-0042\r\n", K::Scan, 1, "SN-0042"},
      {"/api/v1/stop", "", K::Stop, 0, ""},
      {"/api/v1/cancel", "", K::Cancel, 0, ""},
  };
  using S = station::CommandResult::Status;
  for (const Case& c : cases) {
    // Each command is posted once per result, fifteen posts in all, to show that the code follows
    // the station's result and not the kind of command.
    for (const auto& [status, code] : {std::pair{S::Accepted, 200u}, std::pair{S::Refused, 409u},
                                       std::pair{S::NoSuchSlot, 404u}}) {
      // The quotes in the reason show that it is escaped in the JSON: unescaped, the parse below
      // would fail.
      station.answer = {status, status == S::Accepted ? "" : "slot B2 is \"busy\""};
      station.taken.clear();
      const Answer a = post(c.target, c.body);
      ASSERT_TRUE(a.ok) << c.target;
      EXPECT_EQ(a.status, code) << c.target;
      ASSERT_EQ(station.taken.size(), 1u) << c.target;
      EXPECT_EQ(station.taken[0].kind, c.kind) << c.target;
      // Stop and Cancel name no slot, so what the field holds for them is not checked.
      if (c.kind != K::Stop && c.kind != K::Cancel) {
        EXPECT_EQ(station.taken[0].slot, c.slot);
      }
      // A scan's body is the serial, and its line end is dropped: "SN-0042\r\n" arrives as
      // "SN-0042".
      EXPECT_EQ(station.taken[0].serial, c.serial);
      const nlohmann::json j = nlohmann::json::parse(a.body);
      EXPECT_EQ(j["accepted"], status == S::Accepted) << a.body;
      if (status != S::Accepted) {
        EXPECT_EQ(j["reason"], "slot B2 is \"busy\"") << a.body;
      }
    }
  }
  // No slot of that name, no such command, no token, a wrong one: nothing reaches the station.
  station.taken.clear();
  // The loop ends with NoSuchSlot set, which is a 404 too. Put back to the default, a command that
  // did get through would be answered 200 and show up here.
  station.answer = {};
  EXPECT_EQ(post("/api/v1/slots/Z9/next").status, 404u);
  EXPECT_EQ(post("/api/v1/slots/A1/reboot").status, 404u);
  EXPECT_EQ(post("/api/v1/slots/A1").status, 404u);
  EXPECT_EQ(post("/api/v1/status").status, 404u);
  EXPECT_EQ(post("/api/v1/stop", "", {}).status, 401u);
  EXPECT_EQ(post("/api/v1/stop", "", {{"Authorization", "Bearer nope"}}).status, 401u);
  // The token is right here; the foreign origin alone makes it 403.
  EXPECT_EQ(
      post("/api/v1/stop", "",
           {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://evil.example"}})
          .status,
      403u);
  EXPECT_TRUE(station.taken.empty());
}

TEST_F(ServerTest, ForeignHostOrOriginIsForbiddenEvenToRead) {
  start();
  EXPECT_EQ(get("/api/v1/status").status, 200u);
  EXPECT_EQ(get("/api/v1/status", {{"Host", "rebind.example:" + std::to_string(port)}}).status,
            403u);
  EXPECT_EQ(get("/api/v1/status", {{"Origin", "http://evil.example"}}).status, 403u);
  EXPECT_EQ(get("/api/v1/status", {{"Origin", "http://" + host()}}).status, 200u);
  // On loopback reading needs no token, so an unknown path gets as far as 404.
  EXPECT_EQ(get("/nothing/here").status, 404u);
  EXPECT_EQ(get("/etc/passwd").status, 404u);
}

TEST_F(ServerTest, ListensOnIpv6LoopbackByItsBracketedName) {
  std::string error;
  ASSERT_TRUE(server::parseListen("[::1]:0", config.listen, error)) << error;
  served = std::make_unique<server::Server>(config, station, info, server::Routes{});
  // Not through start(), which would fail the test: a machine without IPv6 skips it instead.
  if (!served->start(error)) GTEST_SKIP() << "no IPv6 loopback here: " << error;
  port = served->port();
  EXPECT_EQ(served->url(), "http://[::1]:" + std::to_string(port) + "/");
  Client c(port, "::1");
  ASSERT_TRUE(c.connect());
  const Answer a =
      c.request(http::verb::get, "/api/v1/status", {{"Host", "[::1]:" + std::to_string(port)}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200u);
}

TEST_F(ServerTest, OffLoopbackEveryRequestNeedsTheToken) {
  config.listen.loopback = false;  // bound to 127.0.0.1 all the same
  start();
  EXPECT_EQ(get("/api/v1/status").status, 401u);
  EXPECT_EQ(get("/api/v1/status", {{"Authorization", "Bearer nope"}}).status, 401u);
  EXPECT_EQ(get("/api/v1/status", {{"Authorization", std::string("Bearer ") + kToken}}).status,
            200u);
}

TEST_F(ServerTest, RoutesPluggedInAreServedButNotOverTheApi) {
  server::Routes routes;
  routes.get("/", [](const server::RequestContext& c) {
    return server::Reply{200, "text/html", "<p>" + std::to_string(c.station.view().loaded)};
  });
  // Registering a route on an API path is allowed but has no effect: the API's own answer comes
  // first.
  routes.get("/api/v1/status", [](const server::RequestContext&) {
    return server::Reply{200, "text/plain", "taken over"};
  });
  start(std::move(routes));
  // The query takes no part in the match, so this finds the route "/". The 5 is shown.loaded, read
  // through the context's station.
  const Answer page = get("/?x=1");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<p>5");
  EXPECT_EQ(page.contentType, "text/html");
  EXPECT_NE(get("/api/v1/status").body, "taken over");
}

TEST_F(ServerTest, ARouteThatThrowsCostsOnlyItsRequest) {
  server::Routes routes;
  routes.get("/metrics", [](const server::RequestContext&) -> server::Reply {
    throw std::runtime_error("broken");
  });
  start(std::move(routes));
  EXPECT_EQ(get("/metrics").status, 500u);
  // Asked on a new connection, to show that the server is still running after the throw.
  EXPECT_EQ(get("/api/v1/status").status, 200u);
}

TEST_F(ServerTest, OversizedHeadersAndBodiesAreRefused) {
  start();
  Client big(port);
  ASSERT_TRUE(big.connect());
  // 17408 bytes in a single field, enough to pass the limit on headers.
  const Answer headers = big.request(http::verb::get, "/api/v1/status",
                                     {{"X-Filler", std::string(std::size_t{17} * 1024, 'a')}});
  ASSERT_TRUE(headers.ok);
  EXPECT_EQ(headers.status, 431u);
  // 65537 bytes, one more than the 65536 that are taken below.
  EXPECT_EQ(post("/api/v1/slots/A1/scan", std::string(std::size_t{64} * 1024 + 1, 's')).status,
            413u);
  // At the limit it is taken.
  EXPECT_EQ(post("/api/v1/slots/A1/scan", std::string(std::size_t{64} * 1024, 's')).status, 200u);
}

TEST_F(ServerTest, SlowRequestIsCutOffWith408) {
  config.requestTime = std::chrono::milliseconds(300);
  start();
  Client slow(port);
  ASSERT_TRUE(slow.connect());
  // The blank line that ends the headers is left out, so the server goes on waiting for the rest
  // until requestTime is over. 300 ms is far below the client's own 10 s, so it is the server that
  // gives up.
  ASSERT_TRUE(slow.send("GET /api/v1/status HTTP/1.1\r\nHost: " + host() + "\r\n"));
  const Answer a = slow.read();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 408u);
  EXPECT_TRUE(slow.closedByServer());
}

TEST_F(ServerTest, AnIdleConnectionIsClosedAfterItsTime) {
  config.idleTime = std::chrono::milliseconds(300);
  start();
  Client c(port);
  ASSERT_TRUE(c.connect());
  const Answer a = c.request(http::verb::get, "/api/v1/status", {});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200u);
  // The answer has been read whole, and the close has to come without further bytes: a late
  // response here would make this false.
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, ConnectionsPastTheLimitGet503) {
  start();
  // Held by pointer, since a Client contains an io_context and can't be moved when the vector
  // grows. They stay connected until the test ends.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(held.back()->connect());
  }
  // The held ones are served all the same: a status on the first.
  const Answer first = held[0]->request(http::verb::get, "/api/v1/status", {});
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200u);
  Client extra(port);
  ASSERT_TRUE(extra.connect());
  // Nothing was sent: the 65th connection is accepted, and the 503 comes unasked.
  const Answer a = extra.read();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 503u);
}

TEST_F(ServerTest, EventStreamsPastTheirLimitGet503AndStatusStillAnswers) {
  config.maxStreams = 3;
  start();
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(streams.back()->connect());
    ASSERT_TRUE(streams.back()->openStream());
    EXPECT_EQ(streams.back()->streamStatus, 200u);
  }
  Client fourth(port);
  ASSERT_TRUE(fourth.connect());
  // True although the stream is refused, as a head did come; the refusal is in streamStatus.
  ASSERT_TRUE(fourth.openStream());
  EXPECT_EQ(fourth.streamStatus, 503u);
  EXPECT_EQ(get("/api/v1/status").status, 200u);
}

TEST_F(ServerTest, EventsStartFromNowInOrderWithTheirIds) {
  start();
  // Published before the stream is open, so they must not appear in it: the first id below is 4.
  for (int n = 1; n <= 3; ++n) served->publish(eventLine(n));
  Client c(port);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.openStream());
  ASSERT_EQ(c.streamStatus, 200u);
  for (int n = 4; n <= 8; ++n) served->publish(eventLine(n));
  const auto events = c.events(5);
  ASSERT_EQ(events.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].id, std::string(kRun) + "-" + std::to_string(4 + i));
    std::string line = eventLine(4 + i);
    // The line ends in a newline, which the data field doesn't carry.
    line.pop_back();
    EXPECT_EQ(events[i].data, line);
  }
}

TEST_F(ServerTest, LastEventIdResumesFromTheWindowElseMissed) {
  // After ten events the window holds the last four. Resuming after 6 needs 7, the oldest kept;
  // resuming after 5 needs 6, which is gone, so the client is told that it missed some. After 10
  // nothing was missed and 11 is next. Another run's id, a number not reached yet and a malformed
  // id all count as missed.
  config.eventWindow = 4;
  const std::string run = kRun;
  struct Case {
    std::string lastId;
    int from;  // the first event resumed from; 0: missed, then from now
  } cases[] = {
      {run + "-6", 7},  {run + "-8", 9}, {run + "-10", 11},
      {run + "-5", 0},  {run + "-1", 0}, {"ffff0000ffff0000-8", 0},
      {run + "-99", 0}, {"garbage", 0},  {run + "-", 0},
  };
  for (const Case& c : cases) {
    start();  // a new server: a window of 7..10
    for (int n = 1; n <= 10; ++n) served->publish(eventLine(n));
    Client client(port);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.openStream(c.lastId));
    // Sent once the stream is open, so that each case has an event to wait for, even the one that
    // resumes after 10.
    served->publish(eventLine(11));
    // Resumed from 7 there are 12 - 7 = 5 events, 7 to 11; from 11 just one. A missed case has
    // two: the notice and event 11.
    const std::size_t count = c.from == 0 ? 2 : static_cast<std::size_t>(12 - c.from);
    const auto events = client.events(count);
    ASSERT_EQ(events.size(), count) << c.lastId;
    if (c.from == 0) {
      EXPECT_EQ(events[0].event, "missed") << c.lastId;
      const nlohmann::json missed = nlohmann::json::parse(events[0].data);
      EXPECT_EQ(missed["event"], "missed");
      EXPECT_EQ(missed["station_run"], kRun);
      // Its id resumes from now: the next is the one published after it came.
      EXPECT_EQ(events[0].id, run + "-10") << c.lastId;
      EXPECT_EQ(events[1].id, run + "-11") << c.lastId;
      EXPECT_EQ(events[1].event, "");
    } else {
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(events[i].id, run + "-" + std::to_string(c.from + static_cast<int>(i)))
            << c.lastId;
    }
  }
}

}  // namespace

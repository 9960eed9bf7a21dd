/*
 * Sends position events to the submission endpoint through TradingHarness and checks each answer
 * against what is left on disk. Events go in through post(), which takes a body, a tenant and a
 * content type; the tests then read the journal, the book or the data directory. Refusals come in
 * two layers: body and content-type refusals answer in plain text, while field checks and journal
 * checks answer with the JSON built by error_json. The last tests post from several threads to
 * show that appends stay whole lines and that reductions never exceed the open size.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <thread>
#include <vector>

#include "harness.h"
#include "server/positions/book.h"
#include "server/positions/journal.h"

namespace qel::positions::test {
namespace {

// Expected text for both ways a fill source is refused: missing, or spelt in a case the server
// does not take.
constexpr const char* kFillSource =
    "A fill needs a source of operator, simulated or venue. There is no default, because a simulated fill counted as "
    "real would halt live trading over money nobody lost, and a real one counted as simulated would let a losing day "
    "run past the limit that exists to end it.";

// Builds the expected JSON error body, escaping only double quotes and backslashes. For example,
// the message a"b becomes {"error":"a\"b"}. Every other character is copied unchanged.
std::string error_json(const std::string& message) {
  std::string out = R"({"error":")";
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"}";
}

using Submission = TradingHarness;

// Each body is valid JSON but breaks a field rule, so the answer is a 400 with a JSON error. The
// checks for opened run in this order: instrument, direction, attempt, stop. That is why a body
// with only an instrument fails on direction. Kinds, directions, attempts and sources match
// case-sensitively, and a null field counts as absent.
TEST_F(Submission, ValidationMessagesWriteNothing) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"position_id":"p","kind":"Opened"})",
       R"("Opened" is not an event this records. Use opened, filled, reduced, stop-moved or retainer-spent.)"},
      {"{\"position_id\":\"p\",\"kind\":\"a\\\"b\\t\\u0001\"}",
       R"("a\"b\t\u{1}" is not an event this records. Use opened, filled, reduced, stop-moved or retainer-spent.)"},
      {R"({"position_id":"p","kind":"opened","instrument":null,"direction":"long","attempt":"first","stop":1})",
       "opened needs an instrument"},
      {R"({"position_id":"p","kind":"opened","instrument":"BTC","direction":"LONG","attempt":"first","stop":1})",
       "An opened event needs a direction of long or short."},
      {R"({"position_id":"p","kind":"opened","instrument":"BTC"})", "An opened event needs a direction of long or short."},
      {R"({"position_id":"p","kind":"opened","instrument":"BTC","direction":"short","attempt":"Third","stop":1})",
       "An opened event needs an attempt of first, second or third."},
      {R"({"position_id":"p","kind":"opened","instrument":"BTC","direction":"short","attempt":"third"})",
       "opened needs a stop"},
      {R"({"position_id":"p","kind":"filled","qty":1,"source":"operator"})", "filled needs a price"},
      {R"({"position_id":"p","kind":"reduced","price":1,"source":"operator"})", "reduced needs a qty"},
      {R"({"position_id":"p","kind":"filled","price":1,"qty":1})", kFillSource},
      {R"({"position_id":"p","kind":"reduced","price":1,"qty":1,"source":"Simulated"})", kFillSource},
      {R"({"position_id":"p","kind":"stop-moved","stop":null})", "stop-moved needs a stop"},
      // Numbers outside the Decimal range are refused where they would otherwise saturate.
      {R"({"position_id":"p","kind":"filled","price":1e300,"qty":1,"source":"operator"})",
       "The price of this filled event is too large to record."},
      {R"({"position_id":"p","kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":-1e12})",
       "The stop of this opened event is too large to record."},
      {R"({"position_id":"p","kind":"stop-moved","stop":9300000000})",
       "The stop of this stop-moved event is too large to record."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const http::Response r = post(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_json(c.error));
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  }
  // No refusal may create the data directory.
  EXPECT_FALSE(fs::exists(state_.data_dir));
}

// Content type, JSON syntax, shape and size are checked before any field rule, so the invalid kind
// "nope" is never reached. A duplicate key, a string price, a missing kind and a numeric kind all
// give 422. application/problem+json passes as JSON.
TEST_F(Submission, BodyRefusalsComeBeforeValidation) {
  struct Case {
    std::string body;
    const char* content_type;
    int status;
    std::string starts;
  } cases[] = {
      {R"({"position_id":"p","kind":"nope"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"position_id":"p","kind":"nope"})", nullptr, 415, "Expected request with `Content-Type: application/json`"},
      {"", "application/json", 400, "Failed to parse the request body as JSON"},
      {R"({"position_id":"p","kind":"nope"} x)", "application/json", 400, "Failed to parse the request body as JSON"},
      {R"({"position_id":"p","kind":"filled","price":"100"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"position_id":"p"})", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"position_id":"p","kind":5})", "application/problem+json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"position_id":"p","kind":"x","kind":"y"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {std::string(3 * 1024 * 1024, ' '), "application/json", 413, "Failed to buffer the request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const http::Response r = post(c.body, "t-1", c.content_type);
    EXPECT_EQ(r.status, c.status);
    // Only the opening of the body is fixed by these cases.
    EXPECT_EQ(r.body.substr(0, c.starts.size()), c.starts);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(fs::exists(state_.data_dir));
}

// Two tokens must be refused with 401: one that is malformed, and one minted by a separate
// TokenMinter. The test expects the flag handed to SpyBody to stay false, which shows that
// authentication runs before the body is read.
TEST_F(Submission, RejectedTenantBodyIsNeverRead) {
  qel::test::TokenMinter stranger;
  for (const std::string& auth : {std::string("Bearer not-a-token"), "Bearer " + stranger.claims_token("t-1", 4e9)}) {
    bool read = false;
    http::Request req("POST", "/api/positions");
    req.headers().add("Authorization", auth);
    req.headers().add("Content-Type", "application/json");
    req.set_body_source(std::make_shared<SpyBody>(R"({"position_id":"p","kind":"retainer-spent"})", read));
    const http::Response r = run_handler([this](http::Request& q) { return post_positions(state_, q); }, req);
    EXPECT_EQ(r.status, 401);
    // rfind at position 0 works as a starts-with test, because the detail after the message is not
    // fixed.
    EXPECT_EQ(r.body.rfind(R"({"error":"invalid or expired token","detail":)", 0), 0u) << r.body;
    EXPECT_FALSE(read);
  }
  EXPECT_FALSE(fs::exists(state_.data_dir));
}

// The fixed clock makes each at_ms known: 1714564800123, then 5 more for the fill, then 5 more for
// the next two events, which share a timestamp because the clock is not moved between them.
TEST_F(Submission, AcceptedEventsAndTheirAnswers) {
  now_ = 1'714'564'800'123;
  // The first event of a tenant: opened holds nothing yet.
  http::Response first = post(
      R"({"position_id":"p1","kind":"opened","instrument":"","direction":"long","attempt":"first","stop":64000,"price":5})");
  EXPECT_EQ(first.status, 200);
  // An opened event counts a position but not an open one; the fill makes open 1. An empty
  // instrument string is accepted, unlike null.
  EXPECT_EQ(first.body, R"({"recorded":true,"at_ms":1714564800123,"positions":1,"open":0,"unreadable_lines":0})");
  now_ += 5;
  http::Response filled =
      post(R"({"position_id":"p1","kind":"filled","price":65000.5,"qty":0.1,"source":"venue","stop":1,"level_id":"x"})");
  EXPECT_EQ(filled.body, R"({"recorded":true,"at_ms":1714564800128,"positions":1,"open":1,"unreadable_lines":0})");
  now_ += 5;
  // The journal line for the array form gains an empty trigger field.
  EXPECT_EQ(post(R"(["p1","retainer-spent"])").status, 200);  // the array form of the body
  EXPECT_EQ(post(R"({"position_id":"p1","kind":"filled","price":1,"qty":1,"source":"operator","order_id":"X"})").status,
            200);
  // Numbers are written back with a decimal point (64000 becomes 64000.0), and the fill's extra
  // stop and level_id fields are not recorded.
  EXPECT_EQ(read_file(journal()),
            R"({"position_id":"p1","at_ms":1714564800123,"kind":"opened","instrument":"","direction":"long","attempt":"first","stop":64000.0})"
            "\n"
            R"({"position_id":"p1","at_ms":1714564800128,"kind":"filled","price":65000.5,"qty":0.1,"source":"venue","order_id":""})"
            "\n"
            R"({"position_id":"p1","at_ms":1714564800133,"kind":"retainer-spent","trigger":""})"
            "\n"
            R"({"position_id":"p1","at_ms":1714564800133,"kind":"filled","price":1.0,"qty":1.0,"source":"operator"})"
            "\n");
  // The tenant "local" writes the data directory's own journal; others their folder.
  EXPECT_EQ(post(R"({"position_id":"L","kind":"retainer-spent"})", "local").status, 409);
  // The refused event for the never-opened position L must not create the journal of "local".
  EXPECT_FALSE(fs::exists(journal("local")));
  EXPECT_EQ(post(R"({"position_id":"L","kind":"opened","instrument":"I","direction":"short","attempt":"second","stop":1})",
                 "local")
                .status,
            200);
  EXPECT_TRUE(fs::exists(journal("local")));
  // A tenant that posted nothing reads an empty book.
  EXPECT_NE(get_book("other").body.find(R"("positions":[],)"), std::string::npos);
}

// Each case would make the clean journal unreadable if it were appended. That covers a fill for an
// unknown position, a zero quantity, a second opened, and a reduction of 1.5 with 1 open. Each
// must get 409 and leave the file byte for byte as captured in before.
TEST_F(Submission, AnEventThatBreaksACleanJournalIsNotWritten) {
  ASSERT_EQ(post(R"({"position_id":"p1","kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":90})")
                .status,
            200);
  ASSERT_EQ(post(R"({"position_id":"p1","kind":"filled","price":100,"qty":1,"source":"operator"})").status, 200);
  const std::string before = read_file(journal());
  struct Case {
    std::string body;
    std::string reason;
  } cases[] = {
      {R"({"position_id":"p2","kind":"filled","price":100,"qty":1,"source":"operator"})",
       "A filled event arrived for position p2, which was never opened. Either its Opened event was lost or the id is "
       "wrong. In both cases the book no longer describes the account."},
      {R"({"position_id":"p1","kind":"filled","price":100,"qty":0,"source":"operator"})",
       "Position p1 has a fill of 0 units, which is not a quantity."},
      {R"({"position_id":"p1","kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":90})",
       "Position p1 was opened twice."},
      {R"({"position_id":"p1","kind":"reduced","price":100,"qty":1.5,"source":"operator"})",
       "Position p1 was reduced by 1.5 units with only 1 open. The change was refused instead of capped, because "
       "capping banks profit on size that was never held and the number looks ordinary afterwards."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const http::Response r = post(c.body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, error_json("The event was not recorded, because the journal could no longer be read with it (" +
                                 c.reason + "). The journal is unchanged."));
    EXPECT_EQ(read_file(journal()), before);
  }
  EXPECT_EQ(get_book().body.substr(0, 46), R"({"readable":true,"unreadable_lines":0,"positio)");
}

// The journal already fails to read because of a stop-moved event for a position that was never
// opened. The new event is still appended, and the 409 reports the old fault as older than this
// event.
TEST_F(Submission, AnAlreadyUnreadableJournalStillTakesTheEvent) {
  const std::string broken = R"({"position_id":"ghost","at_ms":1,"kind":"stop-moved","stop":5})" "\n";
  write_file(journal(), broken);
  const std::string body =
      R"({"position_id":"p1","kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":90})";
  const http::Response r = post(body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_json("The event was written and the journal can no longer be read (A stop-moved event arrived "
                               "for position ghost, which was never opened. Either its Opened event was lost or the id "
                               "is wrong. In both cases the book no longer describes the account.). It did not read "
                               "cleanly before this event either."));
  EXPECT_EQ(read_file(journal()),
            broken + R"({"position_id":"p1","at_ms":1700000000000,"kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":90.0})"
                     "\n");
}

// A last line without a final line feed gets one before the new event, so both lines read cleanly.
TEST_F(Submission, AHandEditedLastLineKeepsItsOwnLine) {
  const std::string edited =
      R"({"position_id":"p1","at_ms":1,"kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":90})";
  write_file(journal(), edited);  // no final line feed
  const http::Response r = post(R"({"position_id":"p1","kind":"filled","price":100,"qty":2,"source":"operator"})");
  EXPECT_EQ(r.body, R"({"recorded":true,"at_ms":1700000000000,"positions":1,"open":1,"unreadable_lines":0})");
  EXPECT_EQ(read_file(journal()),
            edited + "\n" +
                R"({"position_id":"p1","at_ms":1700000000000,"kind":"filled","price":100.0,"qty":2.0,"source":"operator"})"
                "\n");
}

// A directory at the journal path makes the append fail with 500, and the directory stays in
// place.
TEST_F(Submission, AFailedAppendIsReportedAndNothingIsWritten) {
  fs::create_directories(journal());  // a folder where the file should be
  const http::Response r = post(R"({"position_id":"p","kind":"opened","instrument":"I","direction":"long","attempt":"first","stop":1})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind(R"({"error":"The position event could not be recorded ()", 0), 0u) << r.body;
  EXPECT_TRUE(fs::is_directory(journal()));
}

// Lowering RLIMIT_FSIZE to the current size plus 10 lets only 10 bytes of the next line through.
// SIGXFSZ is ignored because its default action ends the process. The limit and the handler are
// restored right after the post, so failing checks cannot leave them in force.
TEST_F(Submission, AShortWriteIsCutBackAndReported) {
  ASSERT_EQ(post(R"({"position_id":"p","kind":"opened","instrument":"I","direction":"long","attempt":"first","stop":1})")
                .status,
            200);
  const std::string before = read_file(journal());
  // The file may grow by 10 bytes only: the write of the next line stops short.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const http::Response r = post(R"({"position_id":"p","kind":"filled","price":100,"qty":1,"source":"operator"})");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind(R"({"error":"The position event could not be recorded (only 10 of )", 0), 0u) << r.body;
  // After the short write, the journal must be cut back to its earlier size instead of keeping the
  // 10-byte fragment.
  EXPECT_EQ(read_file(journal()), before);
  // The next event lands on a whole line.
  EXPECT_EQ(post(R"({"position_id":"p","kind":"filled","price":100,"qty":1,"source":"operator"})").status, 200);
}

// Eight threads each post one opened event and 49 fills of 0.001 for their own position, 400 posts
// in all. Exactly 400 line feeds shows that no appends interleaved.
TEST_F(Submission, ConcurrentSubmissionsLeaveWholeLines) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "p" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        const std::string body =
            i == 0 ? R"({"position_id":")" + id +
                         R"(","kind":"opened","instrument":"BTC-USDT perpetual with a long name","direction":"long","attempt":"first","stop":90})"
                   : R"({"position_id":")" + id + R"(","kind":"filled","price":100.5,"qty":0.001,"source":"operator","order_id":"x"})";
        if (post(body).status == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  const std::string text = read_file(journal());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kEach);
  auto book = book_from_text(text);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->unreadable_lines, 0u);
  ASSERT_EQ(book->positions.size(), 8u);
  // The check is approximate because 49 additions of 0.001 are not exact in double.
  for (const BookPosition& p : book->positions) EXPECT_NEAR(p.open_qty, 0.049, 1e-12);
}

// 200 concurrent reductions of 1 each hit a 100-unit short, so exactly 100 may be recorded. Each
// unit is sold at 100 and bought back at 99, so it realises 1, which gives 100 realised and 0
// open.
TEST_F(Submission, RacingReductionsNeverOverReduce) {
  ASSERT_EQ(post(R"({"position_id":"s","kind":"opened","instrument":"BTC","direction":"short","attempt":"first","stop":90})")
                .status,
            200);
  ASSERT_EQ(post(R"({"position_id":"s","kind":"filled","price":100,"qty":100,"source":"operator"})").status, 200);
  std::atomic<int> recorded{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const int status = post(R"({"position_id":"s","kind":"reduced","price":99,"qty":1,"source":"operator"})").status;
        (status == 200 ? recorded : refused)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(recorded.load(), 100);
  EXPECT_EQ(refused.load(), 100);
  auto book = book_from_text(read_file(journal()));
  ASSERT_TRUE(book);
  EXPECT_EQ(book->positions[0].open_qty, 0.0);
  EXPECT_EQ(book->positions[0].realised, 100.0);
}

}  // namespace
}  // namespace qel::positions::test

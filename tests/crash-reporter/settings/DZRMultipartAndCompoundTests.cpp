// The multipart body is checked by what a real server receives over the wire and by python3's MIME
// parser; the compound operation runs real member operations on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>

#include "crash-reporter/settings/DZRCompoundOperation.h"
#include "crash-reporter/settings/DZRMultipartMimeStreamEncoder.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/CurlTransport.h"
#include "platform/foundation/ValueJson.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

namespace {

using platform::Value;

// Lower-case hex, high nibble first, two characters per byte. Iterating as unsigned char keeps
// bytes such as 0xff within the 16-entry table.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Parses the body with python3 and answers one value per line (the first is the message's defect count).
std::vector<Value> parseWithPython(const std::string& contentType, const std::string& body) {
  testsupport::ProcessOptions options;
  // The script receives the header value as the first line and the raw body after it.
  options.stdinData = contentType + "\n" + body;
  auto result = testsupport::runProcess({"python3", PARSE_MULTIPART_SCRIPT}, options);
  // A failing script is reported, and whatever it printed is still parsed.
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  std::vector<Value> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    auto value = platform::parseJson(line);
    EXPECT_TRUE(value.ok()) << line;
    if (value.ok()) lines.push_back(*value);
  }
  return lines;
}

std::string field(const Value& part, const char* key) {
  const Value* v = part.find(key);
  return v && v->string() ? *v->string() : std::string("<none>");
}

// Accepts only the first `room` bytes, like a full disk.
class ShortStream : public DZROutputStream {
 public:
  explicit ShortStream(std::size_t room) : room_(room) {}
  void open() override {}
  void close() override {}
  // Takes at most the room left and reports the count taken. A write that does not fit is
  // therefore partial, and later writes take nothing.
  long write(const std::uint8_t* bytes, std::size_t length) override {
    std::size_t taken = std::min(length, room_);
    room_ -= taken;
    bytes_.append(reinterpret_cast<const char*>(bytes), taken);
    return static_cast<long>(taken);
  }
  // The bytes accepted so far.
  std::string bytes_;

 private:
  std::size_t room_;
};

// Encodes a body through populateRequest, sends it to a loopback server with curl, and hands what
// arrived to python3. Five of the ten additions are refused: a null value, a missing value, an
// empty name, empty file data and an empty file name. The parser must therefore report no defects
// and exactly five parts, in order.
TEST(DZRMultipartMimeStreamEncoder, ARealServerReceivesABodyThatPythonParsesBack) {
  testsupport::TempDir dir("multipart");
  // Fourteen bytes holding a NUL, a CR LF, two dashes and a 0xff byte; the length argument keeps
  // the embedded NUL.
  std::string fileBytes("\x00\x01\r\n--\xff binary", 14);
  {
    FILE* f = fopen(dir.file("crash.bin").c_str(), "wb");
    fwrite(fileBytes.data(), 1, fileBytes.size(), f);
    fclose(f);
  }
  platform::http::HttpRequest request;
  request.method = "POST";
  DZRMultipartMimeStreamEncoder::populateRequest(request, [&](DZRMultipartMimeStreamEncoder& encoder) {
    encoder.addValue(Value("héllo wörld"), "greeting");
    encoder.addValue(Value(42), "count");
    encoder.addValue(Value(), "ignored-null");        // refused: nothing written
    encoder.addValue(std::nullopt, "ignored-missing");  // refused
    encoder.addValue(Value("x"), "");                    // refused
    encoder.addFile(dir.file("crash.bin"), "crash.bin", std::nullopt, "report");
    encoder.addFileData({'{', '}'}, "meta.json", std::string("application/json"), "meta");
    encoder.addFileData({}, "empty.bin", std::nullopt, "empty");        // refused: zero length
    encoder.addFileData({'a'}, "", std::nullopt, "no-file-name");       // refused
    // Puts a quote and a CR LF in both the file name and the field name. The expected table shows
    // them percent-encoded, and the body check below shows that no line of the body begins with
    // X-Injected.
    encoder.addFileData({'b'}, "evil\"\r\nX-Injected: 1.txt", std::nullopt, "field\"name");
  });

  // The boundary is a fresh upper-case UUID and the header carries it.
  auto contentType = request.headers.get("Content-Type").value_or("");
  ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=", 0), 0u) << contentType;
  std::string boundary = contentType.substr(std::string("multipart/form-data; boundary=").size());
  // 36 characters, and no lower-case hex letters.
  EXPECT_EQ(boundary.size(), 36u);
  EXPECT_EQ(boundary.find_first_of("abcdef"), std::string::npos) << boundary;
  EXPECT_EQ(request.headers.get("Content-Length"), std::to_string(request.body.size()));

  testsupport::LoopbackHttpServer server;
  server.enqueue(testsupport::HttpResponse::text(200, "ok"));
  request.url = server.url("/upload");
  platform::http::CurlTransport transport;
  platform::dispatch::Semaphore answered;
  // The client's result is not examined. The completion only signals that the exchange is over,
  // and the checks use the server's copy of the request.
  transport.start(request, [&](platform::http::HttpResult) { answered.signal(); });
  ASSERT_TRUE(answered.wait(60.0));
  ASSERT_EQ(server.requestCount(), 1u);
  auto received = server.requests()[0];
  EXPECT_EQ(received.header("Content-Type"), contentType);
  std::string body = received.body;
  // The body opens with the MIME-Version line followed by the first boundary. It ends with the
  // closing delimiter: two dashes, the boundary, two dashes and CR LF, which is six bytes beyond
  // the boundary itself.
  EXPECT_EQ(body.rfind("MIME-Version: 1.0\r\n--" + boundary + "\r\n", 0), 0u);
  EXPECT_EQ(body.substr(body.size() - boundary.size() - 6), "--" + boundary + "--\r\n");
  EXPECT_EQ(body.find("\r\nX-Injected"), std::string::npos);

  auto lines = parseWithPython(contentType, body);
  // One defects line plus one line per accepted part.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].find("defects")->integer(), 0);
  struct Expected {
    const char *name, *filename, *type, *cte;
    std::string payload;
  } expected[] = {
      {"greeting", "<none>", "text/plain", "<none>", "héllo wörld"},
      {"count", "<none>", "text/plain", "<none>", "42"},
      {"report", "crash.bin", "application/octet-stream", "<none>", fileBytes},
      {"meta", "meta.json", "application/json", "binary", "{}"},
      {"field%22name", "evil%22%0D%0AX-Injected: 1.txt", "application/octet-stream", "<none>", "b"},
  };
  // Only the part added with an explicit content type carries a transfer encoding, binary. File
  // parts without one are typed application/octet-stream, and value parts are typed text/plain.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Value& part = lines[i + 1];
    EXPECT_EQ(field(part, "name"), expected[i].name) << i;
    EXPECT_EQ(field(part, "filename"), expected[i].filename) << i;
    EXPECT_EQ(field(part, "type"), expected[i].type) << i;
    EXPECT_EQ(field(part, "cte"), expected[i].cte) << i;
    EXPECT_EQ(field(part, "hex"), hex(expected[i].payload)) << i;
  }
}

// With a given boundary the bytes are fixed, so the whole output is compared, and the content
// length is the size of what was written.
TEST(DZRMultipartMimeStreamEncoder, KeepsAGivenBoundaryAndCountsOnlyBytesTheStreamTook) {
  DZRMemoryOutputStream memory;
  DZRMultipartMimeStreamEncoder given(memory, "B0UNDARY");
  given.encode([](DZRMultipartMimeStreamEncoder& e) { e.addValue(Value("v"), "k"); });
  std::string text(memory.bytes().begin(), memory.bytes().end());
  EXPECT_EQ(text,
            "MIME-Version: 1.0\r\n--B0UNDARY\r\nContent-Disposition: form-data; name=\"k\"\r\n"
            "Content-Type: text/plain\r\n\r\nv\r\n--B0UNDARY--\r\n");
  EXPECT_EQ(given.contentLengthHTTPHeaderValue(), std::to_string(text.size()));
  EXPECT_EQ(given.contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=B0UNDARY");

  // Room for 25 bytes: the 19-byte MIME-Version line fits whole, and the encoder's length stops at
  // 19. Once the stream has fallen short, even a single further byte is refused.
  ShortStream full(25);
  DZRMultipartMimeStreamEncoder encoder(full, "B");
  encoder.encode([](DZRMultipartMimeStreamEncoder& e) { e.addValue(Value("v"), "k"); });
  EXPECT_EQ(encoder.length(), 19u);  // only the header line was taken whole
  const std::uint8_t byte = 'x';
  EXPECT_FALSE(encoder.writeBytes(&byte, 1));
}

// A member that finishes on another thread once released, with the given error. That thread keeps the
// member alive: the compound can report its end while a member is still returning from its own.
class GatedOperation : public DZRFABAsyncOperation, public std::enable_shared_from_this<GatedOperation> {
 public:
  explicit GatedOperation(std::optional<platform::Error> error = std::nullopt)
      : DZRFABAsyncOperation("GatedOperation"), error_(std::move(error)) {}
  // The test releases gate to let the member finish; running is signalled once main has started.
  platform::dispatch::Semaphore gate{0};
  platform::dispatch::Semaphore running{0};
  std::atomic<bool> ranMain{false};

 protected:
  void main() override {
    ranMain = true;
    running.signal();
    // Finishing happens on the global queue after main returns, so the member stays executing
    // until the gate opens. The captured shared pointer keeps the member alive meanwhile.
    platform::dispatch::Queue::global().async([self = shared_from_this()] {
      // Waits at most 60 seconds; if the gate is never opened, the member finishes anyway with its
      // error.
      self->gate.wait(60.0);
      self->finishWithError(self->error_);
    });
  }

 private:
  std::optional<platform::Error> error_;
};

// Keeps every call of a completion under a lock and signals after each one. A test can then wait
// for the first call and check that there was only one.
struct Recorder {
  std::mutex mutex;
  std::vector<std::optional<platform::Error>> calls;
  platform::dispatch::Semaphore called{0};
  DZRFABAsyncOperation::AsyncCompletion completion() {
    return [this](std::optional<platform::Error> error) {
      {
        std::lock_guard guard(mutex);
        calls.push_back(error);
      }
      called.signal();
    };
  }
};

// Three members, with only b failing. The compound reports once, after all three finish, with its
// own error domain and code and a single underlying error carrying b's domain and code. Two of the
// three count as completed, one fewer than finished, matching the one failure.
TEST(DZRCompoundOperation, FinishesWithTheMembersErrorsOnceAllHaveFinished) {
  platform::Error failure("test.domain", 7);
  auto a = std::make_shared<GatedOperation>(), b = std::make_shared<GatedOperation>(failure),
       c = std::make_shared<GatedOperation>();
  std::atomic<int> memberCompletions{0};
  // b's own completion is set before b joins the compound, and it must still run with b's error.
  b->setAsyncCompletion([&](std::optional<platform::Error> e) {
    if (e) ++memberCompletions;
  });
  auto compound = DZRCompoundOperation::make({a, b, c});
  Recorder recorder;
  compound->setAsyncCompletion(recorder.completion());
  compound->start();
  // All gates open together, so the order in which members finish is left to the threads.
  for (auto& op : {a, b, c}) op->gate.signal();
  ASSERT_TRUE(recorder.called.wait(60.0));
  EXPECT_EQ(memberCompletions.load(), 1);  // the member's own completion still ran
  std::lock_guard guard(recorder.mutex);
  ASSERT_EQ(recorder.calls.size(), 1u);
  ASSERT_TRUE(recorder.calls[0].has_value());
  EXPECT_EQ(recorder.calls[0]->domain, kDZRCompoundOperationErrorDomain);
  EXPECT_EQ(recorder.calls[0]->code, 4294967293);
  const Value& underlying = recorder.calls[0]->userInfo.at(kDZRCompoundOperationErrorUserInfoKeyUnderlyingErrors);
  ASSERT_EQ(underlying.size(), 1u);
  EXPECT_EQ(*(*underlying.array())[0].find("domain")->string(), "test.domain");
  EXPECT_EQ((*underlying.array())[0].find("code")->integer(), 7);
  EXPECT_EQ(compound->completedOperations(), 2u);
  EXPECT_TRUE(compound->isFinished());
}

TEST(DZRCompoundOperation, CancellingWhileRunningFinishesOnceAsCancelled) {
  auto a = std::make_shared<GatedOperation>(), b = std::make_shared<GatedOperation>();
  auto compound = DZRCompoundOperation::make({a, b}, "upload");
  Recorder recorder;
  compound->setAsyncCompletion(recorder.completion());
  compound->start();
  ASSERT_TRUE(a->running.wait(60.0));
  ASSERT_TRUE(b->running.wait(60.0));
  // Cancelling reaches both running members. The compound stays unfinished until a member
  // finishes; then it reports once, as cancelled, with the name given to make in its description.
  // b finishing afterwards calls nothing.
  compound->cancel();
  EXPECT_TRUE(a->isCancelled());
  EXPECT_TRUE(b->isCancelled());
  EXPECT_FALSE(compound->isFinished());
  a->gate.signal();
  ASSERT_TRUE(recorder.called.wait(60.0));
  b->gate.signal();
  // b finishing later must not call the completion again.
  platform::dispatch::Semaphore bDone;
  // bDone is never signalled, so each wait is a 0.1-second sleep; the loop polls b for up to 60
  // seconds.
  for (int i = 0; i < 600 && !b->isFinished(); ++i) bDone.wait(0.1);
  ASSERT_TRUE(b->isFinished());
  std::lock_guard guard(recorder.mutex);
  ASSERT_EQ(recorder.calls.size(), 1u);
  ASSERT_TRUE(recorder.calls[0].has_value());
  EXPECT_EQ(recorder.calls[0]->code, 4294967294);
  EXPECT_EQ(recorder.calls[0]->localizedDescription(), "upload cancelled");
  EXPECT_TRUE(compound->isFinished());
}

// Cancelled before start: start finishes the compound at once, the members end without main ever
// running, and the completion is never called.
TEST(DZRCompoundOperation, CancellingBeforeStartFinishesEverythingWithoutRunningOrCalling) {
  auto a = std::make_shared<GatedOperation>(), b = std::make_shared<GatedOperation>();
  auto compound = DZRCompoundOperation::make({a, b});
  Recorder recorder;
  compound->setAsyncCompletion(recorder.completion());
  compound->cancel();
  compound->start();
  EXPECT_TRUE(compound->isFinished());
  platform::dispatch::Semaphore tick;
  for (int i = 0; i < 600 && !(a->isFinished() && b->isFinished()); ++i) tick.wait(0.1);
  EXPECT_TRUE(a->isFinished() && b->isFinished());
  EXPECT_FALSE(a->ranMain || b->ranMain);
  // A zero timeout only checks whether the completion has already run.
  EXPECT_FALSE(recorder.called.wait(0.0));
}

// With no members, the compound finishes inside start itself. A zero-timeout wait therefore
// already succeeds, and the compound reports no error.
TEST(DZRCompoundOperation, AnEmptyCompoundFinishesAtOnce) {
  auto compound = DZRCompoundOperation::make({});
  Recorder recorder;
  compound->setAsyncCompletion(recorder.completion());
  compound->start();
  ASSERT_TRUE(recorder.called.wait(0.0));
  EXPECT_FALSE(recorder.calls[0].has_value());
  EXPECT_TRUE(compound->isFinished());
}

}  // namespace

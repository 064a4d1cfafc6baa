// The network client's own rules, over the scripted transport in virtual time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "NetworkTestSupport.h"
#include "platform-utilities/DUUNetwork.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Simulation.h"
#include "platform/files/Files.h"
#include "platform/http/FakeTransport.h"
#include "platform/http/UrlErrors.h"
#include "platform/reachability/HostReachability.h"
#include "support/Gzip.h"
#include "support/TempXdg.h"

namespace {

using namespace nettest;
using platform::dispatch::Queue;
using platform::http::FakeTransport;
using platform::http::HttpTransport;
namespace reachability = platform::reachability;

// Each test gets its own temporary XDG tree, a virtual-time simulation, a scripted transport
// installed as the shared one, and a client watching "measurement.example" under injected
// reachable flags.
class NetworkSimulation : public testing::Test {
 protected:
  // The flags and the transport are installed before the client is created; if creation fails, the
  // ASSERT ends SetUp and gtest skips the test body.
  void SetUp() override {
    reachability::setInjectedFlags(reachability::kFlagReachable);
    HttpTransport::setShared(transport_);
    network_ = DUUNetwork::initWithReachabilityHost("measurement.example");
    ASSERT_TRUE(network_);
  }
  // This undoes SetUp in reverse order, releasing the client before the shared transport is
  // cleared, and drops the injected flags so they do not carry into later tests.
  void TearDown() override {
    network_.reset();
    HttpTransport::setShared(nullptr);
    reachability::setInjectedFlags(std::nullopt);
  }

  // Members are built in declaration order and destroyed in reverse, so the temporary directories
  // outlive the simulation, the transport and the client.
  testsupport::TempXdg xdg_;
  // Virtual wall time starts at the real time, so that files written now are "new".
  platform::dispatch::Simulation simulation_{platform::clock::wallTime()};
  // The client reaches this through HttpTransport::setShared; tests script replies with enqueue
  // and read what was sent with requests().
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  // Handled records whether each handler call ran on this queue, as onExpectedQueue.
  Queue queue_ = Queue::serial("test.network.handlers");
  std::shared_ptr<DUUNetwork> network_;
};

TEST_F(NetworkSimulation, StartFailuresAreReportedOnceAndNeverBeforeTheCallReturns) {
  EXPECT_FALSE(DUUNetwork::initWithReachabilityHost(""));  // no host to watch: no client
  Handled emptyPost, emptyGet, onMain, refused;
  EXPECT_FALSE(network_->postURL("", bytes("x"), queue_, false, emptyPost.handler(queue_)));
  EXPECT_FALSE(network_->getURL("", std::nullopt, queue_, false, emptyGet.handler(queue_)));
  // Given a default-constructed Queue, the failure is delivered on the main queue, which is what
  // onExpectedQueue checks below.
  EXPECT_FALSE(network_->getURL("", std::nullopt, Queue(), false, onMain.handler(Queue::main())));
  // With transfers refused, the request fails as a session failure (NetworkSessionFailed), not as
  // a bad URL.
  transport_->setRefusesTransfers(true);
  EXPECT_FALSE(network_->postURL("https://collect.example/a", bytes("x"), queue_, false, refused.handler(queue_)));
  EXPECT_FALSE(network_->hasUploadInProgress());
  // Each false return above has queued its handler rather than calling it inline, so every count
  // is still zero here.
  EXPECT_EQ(emptyPost.calls() + emptyGet.calls() + onMain.calls() + refused.calls(), 0u);

  // Only running the simulation delivers the queued failure handlers.
  simulation_.runUntilIdle();
  // All three empty-URL cases end the same way: InvalidURL, a fixed Context, and neither response
  // nor data.
  for (Handled* handled : {&emptyPost, &emptyGet, &onMain}) {
    ASSERT_EQ(handled->calls(), 1u);
    const Call call = handled->all()[0];
    EXPECT_TRUE(call.onExpectedQueue);
    EXPECT_FALSE(call.response);
    EXPECT_FALSE(call.data);
    ASSERT_TRUE(call.error);
    EXPECT_TRUE(call.error->is(kDUUNetworkErrorDomain, kDUUNetworkErrorCodeInvalidURL));
    EXPECT_EQ(call.error->userInfo.at("Context"), Value("Failed to create network request"));
  }
  ASSERT_EQ(refused.calls(), 1u);
  EXPECT_TRUE(refused.all()[0].error->is(kDUUNetworkErrorDomain, kDUUNetworkErrorCodeNetworkSessionFailed));
  EXPECT_EQ(refused.all()[0].error->userInfo.at("Context"), Value("Cannot create network session"));
  // None of the four failed starts reached the transport.
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(NetworkSimulation, TimeoutIntervalZeroMeansSixtySecondsAndATimeoutEndsTheRequest) {
  Handled first, second;
  // Zero is turned into 60 s, as requests[0] shows; the interval is read when each request is
  // made, so setting 15 afterwards only affects the POST.
  network_->setTimeoutInterval(0);
  ASSERT_TRUE(network_->getURL("https://config.example/c", std::nullopt, queue_, false, first.handler(queue_)));
  network_->setTimeoutInterval(15);
  // The POST's reply is scripted to come after 100 virtual seconds, well past its 15 s timeout.
  transport_->enqueue(FakeTransport::Reply::status(200).after(100));
  ASSERT_TRUE(network_->postURL("https://collect.example/a", bytes("x"), queue_, false, second.handler(queue_)));
  auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].timeoutSeconds, 60);
  EXPECT_EQ(requests[1].timeoutSeconds, 15);

  // runUntilIdle runs only what is due now: the GET's handler, but not the POST's timer, which
  // needs virtual time to pass.
  simulation_.runUntilIdle();
  EXPECT_EQ(first.calls(), 1u);
  // At 14.9 s the timeout has not fired; 0.2 s more makes 15.1 s, past 15, so it fires well before
  // the 100 s reply.
  simulation_.advance(14.9);
  EXPECT_EQ(second.calls(), 0u);
  simulation_.advance(0.2);
  ASSERT_EQ(second.calls(), 1u);
  EXPECT_EQ(second.all()[0].error->code, platform::http::kURLErrorTimedOut);
}

TEST_F(NetworkSimulation, UploadIsInProgressFromStartUntilItsHandlerRuns) {
  // The held reply keeps the request open across runUntilIdle until releaseHeld.
  transport_->enqueue(FakeTransport::Reply::status(200, "accepted").heldUntilReleased());
  std::optional<bool> inProgressInHandler;
  // A GET also counts for hasUploadInProgress, which goes true as soon as the call returns.
  ASSERT_TRUE(network_->getURL("https://config.example/c", std::nullopt, queue_, false,
                               [&](const auto&, const auto&, const auto&) {
                                 // Reading the flag inside the handler shows it is already cleared
                                 // by the time the handler runs.
                                 inProgressInHandler = network_->hasUploadInProgress();
                               }));
  EXPECT_TRUE(network_->hasUploadInProgress());
  simulation_.runUntilIdle();
  EXPECT_TRUE(network_->hasUploadInProgress());
  transport_->releaseHeld();
  simulation_.runUntilIdle();
  EXPECT_EQ(inProgressInHandler, false);
  EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(NetworkSimulation, TemporaryFilesOlderThanAnHourGoAtTheNextStartOrCompletion) {
  const auto folder = platform::files::applicationSupportDirectory() / "DUU/Network/DUUNetworkTemporaryDirectory";
  // This writes the file, then sets its modification time ageSeconds before the current wall time;
  // the time is truncated to whole seconds by the time_t cast.
  auto writeAged = [&](const std::string& name, double ageSeconds) {
    ASSERT_TRUE(platform::files::writeFileAtomically(folder / name, "old payload"));
    const std::time_t when = static_cast<std::time_t>(platform::clock::wallTime() - ageSeconds);
    std::filesystem::last_write_time(folder / name, std::filesystem::file_time_type::clock::from_sys(
                                                        std::chrono::system_clock::from_time_t(when)));
  };
  // One aged file with the upload prefix, one recent file with it, and one aged file without it.
  writeAged("DUUUpload_temp_old", 7200);
  writeAged("DUUUpload_temp_recent", 60);
  writeAged("not-ours.txt", 7200);

  transport_->enqueue(FakeTransport::Reply::status(200).heldUntilReleased());
  Handled handled;
  auto sessionID = network_->postURL("https://collect.example/a", bytes("background body"), queue_, true,
                                     handled.handler(queue_));
  ASSERT_TRUE(sessionID);
  auto names = *platform::files::listDirectory(folder);
  // Starting the background POST removed only the aged prefixed file; the two-hour-old file
  // without the prefix stays, and the new body file is named after the returned session ID.
  EXPECT_EQ(names, (std::vector<std::string>{"DUUUpload_temp_" + *sessionID, "DUUUpload_temp_recent", "not-ours.txt"}));
  // The transfer streams the gzip body from the private file.
  const auto request = transport_->requests().at(0);
  ASSERT_TRUE(request.bodyFile);
  EXPECT_EQ(*request.bodyFile, folder / ("DUUUpload_temp_" + *sessionID));
  EXPECT_EQ(testsupport::gunzip(*platform::files::readFile(*request.bodyFile)), "background body");

  // An hour later the request completes; the file that was recent is old by then.
  simulation_.advance(3600);
  transport_->releaseHeld();
  simulation_.runUntilIdle();
  ASSERT_EQ(handled.calls(), 1u);
  // Completion removed the finished upload's own file and the now-aged one, leaving only the
  // unprefixed file.
  EXPECT_EQ(*platform::files::listDirectory(folder), std::vector<std::string>{"not-ours.txt"});
}

TEST_F(NetworkSimulation, DefaultLogPrintsByLevelAndALoggerDelegateReceivesEveryForm) {
  StandardErrorCapture capture;
  // Debug lines are dropped while debug mode is off, so this one never appears in printed.
  network_->DUUNetwork_logWithLevel(kDUUNetworkLogLevelDebug, 900000, "hidden in debug mode off");
  network_->DUUNetwork_logWithLevel(kDUUNetworkLogLevelInfo, 900100, "Info line",
                                    std::vector<Value>{Value("a"), Value(), Value(7)});
  // An empty message is replaced by "(Message was empty)", and an empty Value context adds no
  // suffix.
  network_->DUUNetwork_logWithLevel(kDUUNetworkLogLevelWarning, 900101, "", Value());
  network_->setIsDebugModeEnabled(true);
  network_->DUUNetwork_logWithLevel(kDUUNetworkLogLevelDebug, 900102, "Shown", Value("ctx"));
  const std::vector<std::string> printed = {
      "<Duzeva/Utilities/Network/INFO> Info line: a, (nil), 7",
      "<Duzeva/Utilities/Network/WARNING> (Message was empty)",
      "<Duzeva/Utilities/Network/DEBUG> Shown: ctx",
  };
  EXPECT_EQ(capture.lines(), printed);

  // An empty weak pointer is refused, so lines still go to standard error until a live delegate is
  // set.
  network_->setLoggerDelegate(std::weak_ptr<DUUNetworkLoggerDelegate>());  // refused: nothing changes
  auto logger = std::make_shared<RecordingLogger>();
  network_->setLoggerDelegate(logger);
  network_->DUUNetwork_logWithLevel(kDUUNetworkLogLevelError, 1, "none");
  network_->DUUNetwork_logWithLevel(kDUUNetworkLogLevelError, 2, "one", Value("c"));
  network_->DUUNetwork_logWithLevel(kDUUNetworkLogLevelError, 3, "list", std::vector<Value>{Value("c"), Value("d")});
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 3u);
  // form tells which of the delegate's three overloads the client called, matching how the context
  // was passed.
  EXPECT_EQ(lines[0].form, 0);
  EXPECT_EQ(lines[1].form, 1);
  EXPECT_EQ(lines[2].form, 2);
  EXPECT_EQ(lines[2].contexts, (std::vector<Value>{Value("c"), Value("d")}));
  EXPECT_EQ(capture.lines(), printed);  // nothing more printed once a delegate takes the lines
}

TEST_F(NetworkSimulation, ASecondSystemCompletionHandlerReplacesTheFirst) {
  auto logger = std::make_shared<RecordingLogger>();
  auto session = DUUNetworkURLSession::initWithNetworkLoggerDelegate(logger);
  std::vector<int> called;
  // The null registration does not clear the stored handler, since handler 2 still runs; both
  // later registrations are logged, as the two code checks show.
  session->addSystemCompletionHandler([&] { called.push_back(1); }, session->sessionID());
  session->addSystemCompletionHandler([&] { called.push_back(2); }, session->sessionID());
  session->addSystemCompletionHandler(nullptr, session->sessionID());
  EXPECT_TRUE(logger->has(kDUUNetworkMessageCodeURLSession011));
  EXPECT_TRUE(logger->has(kDUUNetworkMessageCodeURLSession009));
  session->callSystemCompletionHandler(session->sessionID());
  session->callSystemCompletionHandler(session->sessionID());  // taken by the first call
  // The stored handler is dispatched rather than called inline, so it runs only once the
  // simulation runs.
  simulation_.runUntilIdle();
  EXPECT_EQ(called, std::vector<int>{2});
}

class CountingReachabilityDelegate final : public DUUNetworkReachabilityDelegate {
 public:
  // This counts the calls; the test reads the count only after runUntilIdle.
  void reachabilityDidChange() override { ++calls; }
  int calls = 0;
};

TEST_F(NetworkSimulation, ReachabilityAnswersSetTheConnectedFlagAndTellTheDelegate) {
  auto delegate = std::make_shared<CountingReachabilityDelegate>();
  network_->setReachabilityDelegate(delegate);
  EXPECT_FALSE(network_->isNetworkConnected());  // nothing is known before the first answer
  // The first answer, from the injected reachable flags, sets the flag and counts as a change.
  simulation_.runUntilIdle();
  EXPECT_TRUE(network_->isNetworkConnected());
  EXPECT_EQ(delegate->calls, 1);

  reachability::setInjectedFlags(reachability::kFlagReachable);  // same status: no news
  simulation_.runUntilIdle();
  EXPECT_EQ(delegate->calls, 1);

  // Flags of 0 map to not reachable, a real change, so the delegate hears of it a second time.
  reachability::setInjectedFlags(0);
  simulation_.runUntilIdle();
  EXPECT_FALSE(network_->isNetworkConnected());
  EXPECT_EQ(delegate->calls, 2);
}

}  // namespace

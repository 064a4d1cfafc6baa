// A thousand requests through the client leave no file descriptor, thread or temporary file behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "NetworkTestSupport.h"
#include "platform/files/Files.h"
#include "platform/http/CurlTransport.h"
#include "platform/reachability/HostReachability.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempXdg.h"

namespace {

using namespace nettest;
using platform::dispatch::Queue;
using testsupport::HttpResponse;
namespace http = platform::http;

std::vector<std::string> entries(const char* folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

// The inodes of the TCP sockets whose local port is the given one: the server's side of the loopback
// connections, which its own threads close whenever they notice the client went.
std::set<std::string> socketsOnLocalPort(std::uint16_t port) {
  std::set<std::string> inodes;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) inodes.insert(inode);
    }
  }
  return inodes;
}

// Open descriptors of this process, leaving out the loopback server's own sockets.
std::size_t clientDescriptors(std::uint16_t serverPort) {
  const auto serverSockets = socketsOnLocalPort(serverPort);
  std::size_t count = 0;
  for (const auto& fd : entries("/proc/self/fd")) {
    char target[256] = {};
    const std::string path = "/proc/self/fd/" + fd;
    if (readlink(path.c_str(), target, sizeof target - 1) < 0) continue;  // the listing's own descriptor
    const std::string link = target;
    if (link.rfind("socket:[", 0) == 0 && serverSockets.count(link.substr(8, link.size() - 9))) continue;
    ++count;
  }
  return count;
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : entries("/proc/self/task")) {
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs count requests one after the other, alternating a GET and a background (temporary-file) POST.
void runRequests(DUUNetwork& network, const testsupport::LoopbackHttpServer& server, const Queue& queue, int count) {
  for (int i = 0; i < count; ++i) {
    Handled handled;
    if (i % 2) {
      ASSERT_TRUE(network.postURL(server.url("/collect"), bytes("event " + std::to_string(i)), queue, true,
                                  handled.handler(queue)));
    } else {
      ASSERT_TRUE(network.getURL(server.url("/config"), std::nullopt, queue, false, handled.handler(queue)));
    }
    Call call = handled.wait();
    ASSERT_FALSE(call.error) << call.error->description();
    queue.sync([] {});
    ASSERT_EQ(handled.calls(), 1u);
  }
}

TEST(NetworkResources, AThousandRequestsLeaveNoDescriptorThreadOrFileBehind) {
  testsupport::TempXdg xdg;
  platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);
  testsupport::LoopbackHttpServer server;
  server.respond("/config", HttpResponse::text(200, "config"));
  server.respond("/collect", HttpResponse::text(204, ""));
  const Queue queue = Queue::serial("test.network.resources");
  const auto tempFolder = platform::files::applicationSupportDirectory() / "DUU/Network/DUUNetworkTemporaryDirectory";

  auto runWithFreshTransport = [&](int count) {
    auto transport = std::make_shared<http::CurlTransport>();
    http::HttpTransport::setShared(transport);
    auto network = DUUNetwork::initWithReachabilityHost("127.0.0.1");
    ASSERT_TRUE(network);
    runRequests(*network, server, queue, count);
    EXPECT_FALSE(network->hasUploadInProgress());
    network.reset();
    http::HttpTransport::setShared(nullptr);
    transport.reset();
  };

  // A first round brings up what lives for the whole process (worker threads, the logger, the
  // server's own connection threads), so that the second round is measured alone.
  runWithFreshTransport(10);
  const std::size_t descriptorsBefore = clientDescriptors(server.port());
  const auto threadsBefore = threadNames();

  runWithFreshTransport(1000);
  EXPECT_EQ(clientDescriptors(server.port()), descriptorsBefore);
  // The transport's thread and the resolver threads it starts carry its name; the dispatch workers
  // come and go with the load, so they are not counted.
  const auto threadsAfter = threadNames();
  EXPECT_EQ(std::count(threadsAfter.begin(), threadsAfter.end(), "http-transport"),
            std::count(threadsBefore.begin(), threadsBefore.end(), "http-transport"));
  EXPECT_TRUE(platform::files::listDirectory(tempFolder)->empty());
  EXPECT_EQ(server.requestCount(), 1010u);
}

}  // namespace

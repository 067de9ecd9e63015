// Publishing and browsing through a real avahi-daemon. These tests announce services, so
// they run only inside the private network namespace that run_in_private_mdns.sh makes, and
// skip themselves anywhere else. The daemon keeps real time, and so do they.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/core/clock.h"
#include "engine/ndi/discovery.h"
#include "engine/ndi/receiver.h"
#include "engine/ndi/sender.h"

namespace ndi {
namespace {

using namespace std::chrono_literals;

bool insidePrivateNamespace() {
  const char* value = std::getenv("LUMAVEX_PRIVATE_MDNS");
  return value != nullptr && std::string(value) == "1";
}

bool withoutDaemon() {
  return std::getenv("LUMAVEX_MDNS_WITHOUT_DAEMON") != nullptr;
}

SenderConfig publishing(const std::string& name) {
  SenderConfig config;
  config.sourceName = name;
  config.hostName = "TESTHOST";
  config.bindAddress = "127.0.0.1";
  config.firstPort = 29961;
  config.publish = true;
  return config;
}

// Browses until `match` holds for what is found, within a generous hang guard.
template <typename Match>
std::vector<FoundSource> browseUntil(Match match) {
  std::vector<FoundSource> found;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::string error;
    found.clear();
    EXPECT_TRUE(browseSources(engine::systemClock(), 2s, &found, &error)) << error;
    if (match(found)) break;
    std::this_thread::sleep_for(100ms);
  }
  return found;
}

const FoundSource* named(const std::vector<FoundSource>& found, const std::string& name) {
  for (const FoundSource& f : found) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The name a receiver that connects to what a browse found hears from the sender there.
std::string nameHeardAt(const FoundSource& source) {
  ReceiverConfig config;
  config.host = source.address;
  config.port = source.port;
  config.audio = false;
  Receiver receiver(config, engine::systemClock());
  std::string error;
  if (!receiver.start(&error)) return "(no connection: " + error + ")";
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (receiver.stats().senderName.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  return receiver.stats().senderName;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insidePrivateNamespace()) GTEST_SKIP() << "only inside run_in_private_mdns.sh";
    if (withoutDaemon()) GTEST_SKIP() << "needs the daemon";
  }
};

TEST_F(Discovery, PublishedSourceIsFoundReachedAndRenamed) {
  Sender sender(publishing("One"), engine::systemClock());
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  std::vector<FoundSource> found =
      browseUntil([](const auto& f) { return named(f, "TESTHOST (One)") != nullptr; });
  const FoundSource* one = named(found, "TESTHOST (One)");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->address, "127.0.0.1");
  EXPECT_EQ(one->port, sender.port());
  EXPECT_EQ(one->txt, std::vector<std::string>{"groups=public"});
  EXPECT_NE(sender.state().find("published as \"TESTHOST (One)\""), std::string::npos)
      << sender.state();

  // Found is reachable: a receiver connects to what the browse gave.
  EXPECT_EQ(nameHeardAt(*one), "TESTHOST (One)");

  sender.setSourceName("Two");
  found = browseUntil([](const auto& f) {
    return named(f, "TESTHOST (Two)") != nullptr && named(f, "TESTHOST (One)") == nullptr;
  });
  ASSERT_NE(named(found, "TESTHOST (Two)"), nullptr);
  EXPECT_EQ(named(found, "TESTHOST (One)"), nullptr);

  sender.stop();
  found = browseUntil([](const auto& f) { return f.empty(); });
  EXPECT_TRUE(found.empty());
}

// Two sources of one name on one machine, as when Lumavex runs twice: the second takes the
// next name, as NDI senders number them, and says so; receivers find both and each says the
// name it was found by.
TEST_F(Discovery, ASecondSourceOfTheSameNameTakesTheNextName) {
  Sender first(publishing("Same"), engine::systemClock());
  Sender second(publishing("Same"), engine::systemClock());
  std::string error;
  ASSERT_TRUE(first.start(&error)) << error;
  std::vector<FoundSource> found =
      browseUntil([](const auto& f) { return named(f, "TESTHOST (Same)") != nullptr; });
  ASSERT_TRUE(second.start(&error)) << error;
  found = browseUntil([](const auto& f) { return named(f, "TESTHOST (Same 2)") != nullptr; });
  const FoundSource* a = named(found, "TESTHOST (Same)");
  const FoundSource* b = named(found, "TESTHOST (Same 2)");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->port, first.port());
  EXPECT_EQ(b->port, second.port());
  EXPECT_NE(second.state().find("as \"TESTHOST (Same 2)\""), std::string::npos) << second.state();
  EXPECT_NE(second.state().find("published as \"TESTHOST (Same 2)\""), std::string::npos)
      << second.state();
  for (const FoundSource* source : {a, b}) EXPECT_EQ(nameHeardAt(*source), source->name);
}

// Run by run_in_private_mdns.sh --no-avahi: a bus, and no daemon until the test starts one.
TEST(DiscoveryWithoutDaemon, SenderServesThenPublishesWhenADaemonAppears) {
  if (!insidePrivateNamespace() || !withoutDaemon()) {
    GTEST_SKIP() << "only inside run_in_private_mdns.sh --no-avahi";
  }
  Sender sender(publishing("Lonely"), engine::systemClock());
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (sender.state().find("no Avahi daemon") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(sender.state().find("not published: no Avahi daemon"), std::string::npos)
      << sender.state();
  std::vector<FoundSource> found;
  EXPECT_FALSE(browseSources(engine::systemClock(), 1s, &found, &error));
  EXPECT_NE(error.find("no Avahi daemon"), std::string::npos) << error;

  // Direct connections work all the same.
  FoundSource direct;
  direct.address = "127.0.0.1";
  direct.port = sender.port();
  EXPECT_EQ(nameHeardAt(direct), "TESTHOST (Lonely)");

  const std::string start =
      std::string("avahi-daemon --daemonize --no-chroot --no-drop-root --no-rlimits -f ") +
      std::getenv("LUMAVEX_MDNS_AVAHI_CONF");
  ASSERT_EQ(std::system(start.c_str()), 0);
  found = browseUntil([](const auto& f) { return named(f, "TESTHOST (Lonely)") != nullptr; });
  ASSERT_NE(named(found, "TESTHOST (Lonely)"), nullptr);
  EXPECT_NE(sender.state().find("published as"), std::string::npos) << sender.state();
}

}  // namespace
}  // namespace ndi

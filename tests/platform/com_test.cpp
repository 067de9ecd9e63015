// The component runtime: identifiers, owning references, creation by class id, and the engine
// module found on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "tests/platform/probe_interface.h"

namespace {

TEST(Guid, ParsesAndPrintsInWindowsLayout) {
  constexpr com::Guid g = com::guid("{4F366180-473F-4AD5-A5C2-428FE0C8E03E}");
  static_assert(g.data1 == 0x4F366180 && g.data2 == 0x473F && g.data3 == 0x4AD5);
  static_assert(g.data4[0] == 0xA5 && g.data4[7] == 0x3E);
  EXPECT_EQ(g.toString(), "{4F366180-473F-4AD5-A5C2-428FE0C8E03E}");
  EXPECT_EQ(com::guid("{84494d2b-a9ed-482c-a147-03f6675342c3}").toString(),
            "{84494D2B-A9ED-482C-A147-03F6675342C3}");
}

TEST(Ref, CountsReferencesAndReleasingEmptyDoesNothing) {
  int alive = 0;
  com::Ref<IProbe> a = com::Ref<IProbe>::adopt(newProbe(&alive));
  EXPECT_EQ(alive, 1);
  {
    com::Ref<IProbe> b = a;  // copy adds a reference
    com::Ref<IProbe> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c->refs(), 2u);
  }
  EXPECT_EQ(a->refs(), 1u);
  com::Ref<IProbe> empty;
  empty.reset();
  empty = nullptr;
  EXPECT_FALSE(empty.query<IProbe>());
  a.reset();
  EXPECT_EQ(alive, 0);
  a.reset();  // twice is harmless
}

TEST(CreateInstance, NeedsAnApartment) {
  com::registerClass(kProbeClass, [](const com::Guid& iid, void** out) {
    return probeFactory(nullptr, iid, out);
  });
  try {
    com::createInstance<IProbe>(kProbeClass);
    FAIL() << "created outside an apartment";
  } catch (const com::Error& e) {
    EXPECT_EQ(e.code(), com::CO_E_NOTINITIALIZED);
  }
  com::unregisterClass(kProbeClass);
}

TEST(CreateInstance, RegisteredClassAndItsErrors) {
  com::Apartment apartment;
  int alive = 0;
  com::registerClass(kProbeClass, [&alive](const com::Guid& iid, void** out) {
    return probeFactory(&alive, iid, out);
  });
  {
    auto probe = com::createInstance<IProbe>(kProbeClass);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(probe->refs(), 1u);
    // An interface the object lacks.
    try {
      com::createInstance<IMissing>(kProbeClass);
      FAIL();
    } catch (const com::Error& e) {
      EXPECT_STREQ(e.what(), "Interface not supported");
    }
    try {
      com::queryInterface<IMissing>(probe, "probe");
      FAIL();
    } catch (const com::Error& e) {
      EXPECT_STREQ(e.what(), "Interface not supported");
    }
    EXPECT_THROW(com::queryInterface<IProbe>(com::Ref<IProbe>(), "Nothing"), com::Error);
  }
  EXPECT_EQ(alive, 0);
  com::unregisterClass(kProbeClass);
}

TEST(CreateInstance, LoadsTheEngineModuleOrSaysWhyNot) {
  com::Apartment apartment;
  // A module that does not exist: the class is not registered, and the reason is given.
  ::setenv("LUMAVEX_ENGINE_MODULE", "/nonexistent/liblumavex-engine.so", 1);
  try {
    com::createInstance<IProbe>(kModuleProbeClass);
    FAIL();
  } catch (const com::Error& e) {
    EXPECT_EQ(e.code(), com::REGDB_E_CLASSNOTREG);
    EXPECT_NE(std::string(e.what()).find("Class not registered"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("/nonexistent/liblumavex-engine.so"), std::string::npos);
  }
  // The test module built beside this test serves kModuleProbeClass.
  ::setenv("LUMAVEX_ENGINE_MODULE", PROBE_MODULE_PATH, 1);
  auto probe = com::createInstance<IProbe>(kModuleProbeClass);
  EXPECT_EQ(probe->refs(), 1u);
  EXPECT_EQ(probe->answer(), 42);
  // Classes the module does not serve are still not registered.
  EXPECT_THROW(com::createInstance<IProbe>(com::guid("{00000000-1111-2222-3333-444444444444}")),
               com::Error);
  ::unsetenv("LUMAVEX_ENGINE_MODULE");
}

// The lookup from a program's folder, on a temporary tree laid out as an installed copy.
TEST(FindEngineModule, TriesTheVariableThenBesideTheProgramThenItsLibraryFolder) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/lumavex-com-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path bin = root / "bin";
  const fs::path installed =
      (bin / com::kEngineDirFromProgram / "liblumavex-engine.so").lexically_normal();
  const fs::path beside = bin / "liblumavex-engine.so";
  fs::create_directories(installed.parent_path());
  fs::create_directories(bin);
  // The installed folder is inside the tree, not beside the program.
  EXPECT_NE(installed.parent_path(), bin);
  EXPECT_EQ(installed.string().rfind(root.string() + "/", 0), 0u);
  ::unsetenv("LUMAVEX_ENGINE_MODULE");

  auto none = com::findEngineModule(bin.string());
  EXPECT_EQ(none.path, "");
  EXPECT_EQ(none.tried, (std::vector<std::string>{beside.string(), installed.string()}));
  EXPECT_EQ(none.notFound(), "no module at " + beside.string() + " or " + installed.string() +
                                 " (set LUMAVEX_ENGINE_MODULE to load one from elsewhere)");

  std::ofstream(installed).put('\0');
  EXPECT_EQ(com::findEngineModule(bin.string()).path, installed.string());
  std::ofstream(beside).put('\0');
  EXPECT_EQ(com::findEngineModule(bin.string()).path, beside.string());

  // The variable alone, whether or not it exists: its own load error is the one to see.
  ::setenv("LUMAVEX_ENGINE_MODULE", "/nonexistent/liblumavex-engine.so", 1);
  auto chosen = com::findEngineModule(bin.string());
  EXPECT_EQ(chosen.path, "/nonexistent/liblumavex-engine.so");
  EXPECT_EQ(chosen.tried, std::vector<std::string>{"/nonexistent/liblumavex-engine.so"});
  ::unsetenv("LUMAVEX_ENGINE_MODULE");
  fs::remove_all(root);
}

}  // namespace

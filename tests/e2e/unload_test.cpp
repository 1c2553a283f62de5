// A host that loads the library with dlopen, downloads, stops the engine,
// unloads the library and loads it again. This executable does not link the
// library: KESTRUN_LIBRARY names the file to load.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "kestrun.h"
#include "test_servers.h"

#ifndef KESTRUN_LIBRARY
#error "KESTRUN_LIBRARY must name the shared library"
#endif

namespace {

using namespace std::chrono_literals;

struct Library {
  void* handle = nullptr;
  decltype(&ksn_start) start = nullptr;
  decltype(&ksn_stop) stop = nullptr;
  decltype(&ksn_add) add = nullptr;
  decltype(&ksn_poll) poll = nullptr;
  decltype(&ksn_cancel) cancel = nullptr;
  decltype(&ksn_forget) forget = nullptr;

  int32_t state(int32_t id) const {
    int64_t done, total, speed;
    int32_t error;
    return poll(id, &done, &total, &speed, &error);
  }
};

template <class F>
void bind(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  ASSERT_NE(fn, nullptr) << name << ": " << dlerror();
}

void load(Library& lib) {
  lib.handle = dlopen(KESTRUN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  bind(lib.handle, "ksn_start", lib.start);
  bind(lib.handle, "ksn_stop", lib.stop);
  bind(lib.handle, "ksn_add", lib.add);
  bind(lib.handle, "ksn_poll", lib.poll);
  bind(lib.handle, "ksn_cancel", lib.cancel);
  bind(lib.handle, "ksn_forget", lib.forget);
}

// True while the loader still holds the library (without loading it).
bool still_loaded() {
  void* h = dlopen(KESTRUN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// True while a file named `name` is mapped into this process.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos &&
        line.compare(slash + 1, name.size(), name) == 0)
      return true;
  }
  return false;
}

class Unload : public ::testing::Test {
 protected:
  void SetUp() override {
    kt::make_hermetic();
    kt::write_file(root.file("f.bin"), 300000, 7);
    nginx = kt::Nginx::start({root.path()});
    ASSERT_FALSE(still_loaded());
  }
  void TearDown() override {
    if (lib.handle != nullptr) {
      lib.stop();
      dlclose(lib.handle);
    }
  }

  kt::TempDir root{"kestrun-root-"};
  kt::TempDir out{"kestrun-out-"};
  std::unique_ptr<kt::Nginx> nginx;
  Library lib;
};

TEST_F(Unload, UnloadedLibraryLoadsAgainFreshAndWorks) {
  const std::string so =
      std::string(KESTRUN_LIBRARY)
          .substr(std::string(KESTRUN_LIBRARY).rfind('/') + 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(load(lib));
    // A fresh load: no record from the last one, and ids from 1 again.
    EXPECT_EQ(lib.state(1), -1);
    ASSERT_EQ(lib.start(nullptr), 1);
    const std::string name = "f" + std::to_string(round) + ".bin";
    const int32_t done = lib.add(nginx->url("/f.bin").c_str(),
                                 out.path().c_str(), name.c_str(), 2, 0, 1);
    ASSERT_EQ(done, 1);
    // Running when the engine stops: the unload discards its record.
    ASSERT_EQ(lib.add(nginx->url("/slow/f.bin").c_str(), out.path().c_str(),
                      ("slow" + name).c_str(), 1, 0, 1),
              2);
    ASSERT_TRUE(
        kt::wait_until([&] { return lib.state(done) == KSN_COMPLETE; }, 30s))
        << "state " << lib.state(done);
    EXPECT_TRUE(kt::same_contents(out.file(name), root.file("f.bin")));
    ASSERT_TRUE(
        kt::wait_until([&] { return lib.state(2) == KSN_ACTIVE; }, 30s));
    EXPECT_EQ(lib.add("", "", "", 1, 0, 1), 3);
    lib.stop();
    void* handle = lib.handle;
    lib = Library{};  // nothing of the old load may be called from here on
    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    EXPECT_FALSE(still_loaded());
    EXPECT_FALSE(mapped(so)) << so << " is still mapped after dlclose";
  }
}

}  // namespace

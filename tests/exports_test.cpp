// The shared library exports exactly its C names: second names are the same entry, and the
// library's internal functions stay hidden.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

class SharedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(ZKIC_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_) dlclose(handle_);
    }
    void* symbol(const char* name) { return dlsym(handle_, name); }
    void* handle_ = nullptr;
};

TEST_F(SharedLibrary, ExportsTheCNamesAndHidesTheRest) {
    for (const char* name : {"cr_bcc", "ck_bcc", "ic_exit", "usb_ic_exit", "get_status0",
                             "get_status", "srd_ver", "set_baud", "lib_ver", "set_code"})
        EXPECT_NE(symbol(name), nullptr) << name;
    for (const char* name : {"_ZN4zkic4link10send_frameEiSt4spanIKhLm18446744073709551615EE",
                             "send_frame", "recv_frame", "open_port", "delay_ms"})
        EXPECT_EQ(symbol(name), nullptr) << name;
}

TEST_F(SharedLibrary, SecondNamesAreTheSameEntry) {
    ASSERT_NE(symbol("ic_exit"), nullptr);
    EXPECT_EQ(symbol("usb_ic_exit"), symbol("ic_exit"));
}

TEST_F(SharedLibrary, VersionTextIsTwentyBytes) {
    using LibVer = int16_t (*)(uint8_t*);
    auto lib_ver = reinterpret_cast<LibVer>(symbol("lib_ver"));
    ASSERT_NE(lib_ver, nullptr);
    uint8_t buf[32];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    EXPECT_EQ(lib_ver(buf), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(buf), "VKTQ###DRVSFT-V1.20");
    EXPECT_EQ(buf[20], 0xEE);
}

}  // namespace

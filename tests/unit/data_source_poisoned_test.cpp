// A thread that fails while holding the DATA_SOURCE lock leaves it unusable;
// each user then takes its own fallback. Its own binary: the poisoning is
// final for the process's instance.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "config.h"
#include "data_source.h"
#include "test_env.h"
#include "twain.h"

extern "C" TW_UINT16 TW_CALLINGSTYLE DS_Entry(TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

TEST(DataSourceLock, FailingHolderMakesItUnusable) {
    lumenfeed::DataSourceCell* cell = lumenfeed::data_source();
    ASSERT_NE(cell, nullptr);
    {
        // Locking and releasing normally works first. The inner scope drops the guard before the
        // thread starts, because the thread takes the same lock and the join would otherwise never
        // return.
        auto guard = cell->lock();
        ASSERT_TRUE(guard.has_value());
    }
    // The exception has to be caught inside the thread, since one that escapes a thread function
    // ends the process. The guard is destroyed by unwinding on the way to the handler, and that is
    // what spoils the lock.
    std::thread failing([cell] {
        try {
            auto guard = cell->lock();
            throw std::runtime_error("work failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
    });
    failing.join();

    auto again = cell->lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "poisoned lock: another task failed inside");

    LibIdentityInfo info = rs_get_lib_identity_info();
    EXPECT_EQ(info.major_ver, 0u);
    EXPECT_EQ(info.minor_ver, 0u);
    EXPECT_EQ(info.manufacturer, "Unknown");
    EXPECT_EQ(info.product_family, "Unknown");
    EXPECT_EQ(info.product_name, "Unknown");

    TW_IDENTITY app{};
    app.Id = 7;
    TW_IDENTITY source{};
    // The entry point runs into the same lock and must answer with a return code.
    EXPECT_EQ(DS_Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source), TWRC_FAILURE);

    // Flushed before the read so that the lines logged above are in the file, whose name is built
    // from this binary's own name.
    lumenfeed::log::flush();
    auto folder = lumenfeed::config::resolve_app_data_folder(lumenfeed::config::AppDataKind::Local, "LUMENFEED",
                                                             "Quorlane");
    ASSERT_TRUE(folder.has_value());
    auto log_file = folder.value() / (lumenfeed::log_basename(*lumenfeed::currently_executing()) + "_rCURRENT.log");
    std::string log = testenv::read_file(log_file);
    EXPECT_NE(log.find("ERROR [lumenfeed] src/lib.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to lock data source mutex: poisoned lock: another task failed inside"),
              std::string::npos)
        << log;
}

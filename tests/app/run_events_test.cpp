#include "app/run_events.h"

#include <gtest/gtest.h>

#include "app/data_dir.h"
#include "platform/testing/recording_app.h"
#include "service/local_service.h"
#include "support/scoped.h"
#include "update/facility.h"
#include "update/pending_update.h"

namespace quorvane {
namespace {

TEST(RunEvents, ExitRequestLineWritesTheCode) {
    const std::string tail = ") \u2013 t.ex. fönstret stängdes eller en uppdatering installeras";
    EXPECT_EQ(exit_request_message(std::nullopt), "avslut begärt (kod None" + tail);
    EXPECT_EQ(exit_request_message(0), "avslut begärt (kod Some(0)" + tail);
    EXPECT_EQ(exit_request_message(-3), "avslut begärt (kod Some(-3)" + tail);
}

TEST(RunEvents, LogsTheExitRequestThenTheExit) {
    testing::ScopedDataDir dir;
    create_data_dir();
    auto app = std::make_shared<platform::testing::RecordingApp>();
    app->managed_state().manage(std::make_shared<LocalService>());
    app->managed_state().manage(std::make_shared<UpdaterFacility>());
    app->managed_state().manage(std::make_shared<PendingUpdate>());

    on_run_event(app, platform::OtherRunEvent{});
    on_run_event(app, platform::ExitRequested{std::nullopt});
    on_run_event(app, platform::Exit{});

    const std::string log = testing::read_file(dir.data_dir() / "app.log");
    const auto request = log.find(" " + exit_request_message(std::nullopt) + "\n");
    const auto exit = log.find(" appen avslutas\n");
    ASSERT_NE(request, std::string::npos) << log;
    ASSERT_NE(exit, std::string::npos) << log;
    EXPECT_LT(request, exit);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_FALSE(app->state<LocalService>().child.has_value());
}

}  // namespace
}  // namespace quorvane

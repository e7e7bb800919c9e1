// The update state machine's transitions, as the interface sees them through `UpdateStatus`.
#include <gtest/gtest.h>

#include "update/machine.h"

namespace vortell::update {
namespace {

using P = UpdatePhase;

CheckResult found(std::string version) {
    return CheckResult{CheckResult::Kind::found, UpdateInfo{std::move(version), std::nullopt, std::nullopt}, {}};
}
CheckResult none() { return CheckResult{CheckResult::Kind::none_newer, std::nullopt, {}}; }
// The text goes in verbatim, so a test can compare the status error with the very string it passed
// here.
CheckResult failed(std::string m) { return CheckResult{CheckResult::Kind::failed, std::nullopt, i18n::Phrase::verbatim(std::move(m))}; }

// Walks a fresh machine through a user's check that found 1.1.0. The check time is 5, which later
// assertions rely on to tell whether a following check moved it.
Machine available(bool self_install = true) {
    Machine m("1.0.0", true, self_install, "https://page");
    m.check_started();
    m.check_finished(found("1.1.0"), true, 5);
    return m;
}

// An empty optional passed to download_finished means success. No install was requested on the
// way, so the machine rests in ready with the package downloaded and does not go on to install.
Machine ready() {
    Machine m = available();
    m.download_started();
    m.download_finished(std::nullopt);
    return m;
}

TEST(Machine, StartsIdleOrDisabledAndTheStatusJsonHasItsFixedShape) {
    Machine m("1.0.0", true, true, "https://page");
    // Comparing the dumped string pins the key order and the explicit nulls as well as the values,
    // so adding, renaming or reordering a field fails here.
    EXPECT_EQ(m.status().to_json().dump(),
              R"({"current_version":"1.0.0","phase":"idle","update":null,"progress":null,"install_requested":false,)"
              R"("self_install":true,"download_page":"https://page","active_calls":0,"error":null,"checked_at":null})");
    // With the second argument false the machine is disabled: it refuses checks, answers an
    // install request with nothing, and later() does not move it to another phase.
    Machine off("1.0.0", false, true, "https://page");
    EXPECT_FALSE(off.check_started());
    EXPECT_EQ(off.install_requested(), Next::nothing);
    off.later();
    EXPECT_EQ(off.status().phase, P::disabled);
}

TEST(Machine, ChecksStartOnlyFromRestingPhases) {
    Machine c("1.0.0", true, true, "");
    ASSERT_TRUE(c.check_started());
    EXPECT_FALSE(c.check_started());  // checking
    Machine d = available();
    d.download_started();
    EXPECT_FALSE(d.check_started());  // downloading
    Machine m = ready();
    EXPECT_FALSE(m.check_started());  // ready
    // The request has to come before the call count: a call in progress then holds the install
    // back and puts the machine in waiting_for_calls.
    m.install_requested();
    m.calls_in_progress(1);
    EXPECT_FALSE(m.check_started());  // waiting_for_calls
    m.install_began();
    EXPECT_FALSE(m.check_started());  // installing
}

TEST(Machine, CheckOutcomes) {
    // A timer check that fails goes back to where it started; the user's check shows the error.
    Machine m = available();
    ASSERT_TRUE(m.check_started());
    // The false marks a timer check. The offer of 1.1.0 survives its failure and checked_at stays
    // 5 instead of becoming 9.
    m.check_finished(failed("down"), false, 9);
    EXPECT_EQ(m.status().phase, P::available);
    EXPECT_EQ(m.status().update->version, "1.1.0");
    EXPECT_EQ(m.status().checked_at, 5);
    m.check_started();
    m.check_finished(failed("down"), true, 9);
    EXPECT_EQ(m.status().phase, P::error);
    EXPECT_EQ(m.status().error, "down");

    // Nothing newer clears the offer.
    m.check_started();
    // The old error goes as soon as a new check starts, before its result is known. This also
    // shows that error is a phase a check can start from.
    EXPECT_EQ(m.status().error, std::nullopt);
    m.check_finished(none(), true, 11);
    EXPECT_EQ(m.status().phase, P::up_to_date);
    EXPECT_FALSE(m.status().update);
    EXPECT_EQ(m.status().checked_at, 11);

    // Without self-install a found release is only shown.
    Machine manual("1.0.0", true, false, "");
    manual.check_started();
    EXPECT_EQ(manual.check_finished(found("1.1.0"), true, 1), Next::nothing);
    EXPECT_EQ(manual.install_requested(), Next::nothing);
    EXPECT_FALSE(manual.status().install_requested);
}

TEST(Machine, AFailedInstallOrANewVersionMeansDownloadingAgain) {
    // The failed install drops the package but keeps the offer, so the next request answers
    // download where a ready machine would answer install.
    Machine r = ready();
    r.install_requested();
    r.install_began();
    r.install_failed(i18n::Phrase::verbatim("x"));
    EXPECT_FALSE(r.downloaded());
    EXPECT_EQ(r.install_requested(), Next::download);

    Machine u = available();
    ASSERT_TRUE(u.check_started());
    // Even a timer check asks for the download when it finds a newer version. The phase stays
    // available until download_started is called.
    EXPECT_EQ(u.check_finished(found("1.2.0"), false, 3), Next::download);
    EXPECT_EQ(u.status().update->version, "1.2.0");
    EXPECT_EQ(u.status().phase, P::available);
}

TEST(Machine, DownloadProgressAndItsEnd) {
    Machine m = available();
    m.install_requested();  // downloading is what follows
    m.download_started();
    EXPECT_EQ(m.status().progress, 0);
    EXPECT_TRUE(m.download_progress(50, 200));
    EXPECT_EQ(m.status().progress, 25);
    // The return value says whether the shown percentage changed. 51 of 200 is 25.5, cut down to
    // 25, the same as before, so there is nothing to report.
    EXPECT_FALSE(m.download_progress(51, 200));  // still 25 %
    EXPECT_TRUE(m.download_progress(199, 200));
    EXPECT_EQ(m.status().progress, 99);  // 100 only when every byte is in
    // More bytes than the announced total would give 150, so the value is capped at 100.
    EXPECT_TRUE(m.download_progress(300, 200));
    EXPECT_EQ(m.status().progress, 100);
    // Without a total there is no percentage, and going from 100 to none counts as a change. A
    // total of 0 is treated the same way, so the next call changes nothing and nothing is divided
    // by zero.
    EXPECT_TRUE(m.download_progress(10, std::nullopt));
    EXPECT_EQ(m.status().progress, std::nullopt);
    EXPECT_FALSE(m.download_progress(20, 0));
    EXPECT_EQ(m.download_finished(std::nullopt), Next::install);  // requested while downloading
    EXPECT_EQ(m.status().phase, P::ready);

    // A failed download: quiet without an install request, shown with one.
    Machine q = available();
    q.download_started();
    EXPECT_EQ(q.download_finished(i18n::Phrase::verbatim("cut")), Next::nothing);
    EXPECT_EQ(q.status().phase, P::available);
    EXPECT_EQ(q.status().error, std::nullopt);
    // The request made before the download is what turns the same failure into a visible error.
    // The failure also uses the request up, so the user has to ask again.
    Machine r = available();
    EXPECT_EQ(r.install_requested(), Next::download);
    r.download_started();
    r.download_finished(i18n::Phrase::verbatim("cut"));
    EXPECT_EQ(r.status().phase, P::error);
    EXPECT_EQ(r.status().error, "cut");
    EXPECT_FALSE(r.status().install_requested);
}

TEST(Machine, WaitingForCallsLaterAndInstallFailure) {
    Machine m = ready();
    EXPECT_EQ(m.install_requested(), Next::install);
    EXPECT_TRUE(m.calls_in_progress(2));
    // As with progress, true means the count differs from the last one reported, so repeating 2
    // gives false.
    EXPECT_FALSE(m.calls_in_progress(2));
    EXPECT_TRUE(m.calls_in_progress(1));
    EXPECT_EQ(m.status().phase, P::waiting_for_calls);
    EXPECT_EQ(m.status().active_calls, 1u);
    // Withdraws the request and clears the call count but keeps the package, so the install below
    // needs no second download.
    m.later();
    EXPECT_EQ(m.status().phase, P::ready);
    EXPECT_EQ(m.status().active_calls, 0u);
    EXPECT_FALSE(m.status().install_requested);

    m.install_requested();
    m.install_began();
    m.later();  // nothing during the install
    EXPECT_EQ(m.status().phase, P::installing);
    EXPECT_TRUE(m.status().install_requested);
    m.install_failed(i18n::Phrase::verbatim("no space"));
    EXPECT_EQ(m.status().phase, P::error);
    EXPECT_EQ(m.status().error, "no space");
    EXPECT_FALSE(m.status().install_requested);
    EXPECT_FALSE(m.downloaded());
}

}  // namespace
}  // namespace vortell::update

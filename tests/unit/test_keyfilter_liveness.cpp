// The guardian's liveness rules, their order and the expiry phases, and the
// health code of a cycle, on plain records at chosen clock readings.
#include <gtest/gtest.h>

#include <string>

#include "gate/config.h"
#include "liveness.h"

using namespace keyfilter;

namespace {

// A clock reading well above zero, so that times before or after it stay positive; each test's
// clock is written as an offset from it, T0 + 5500 being 5.5 seconds after activation.
constexpr int64_t T0 = 100000;  // activation

// GuardChannel c{} leaves wait_ms and check_ms at 0, which means that no WAIT or CHECK is pending;
// a test that needs one sets it afterwards. extended marks a channel with CHECK support.
GuardChannel ready_channel(int64_t heartbeat, bool extended = false) {
    GuardChannel c{};
    c.ready = true;
    c.heartbeat_ms = heartbeat;
    c.extended = extended;
    return c;
}

// An announced guardian with every party fresh at now.
struct Cycle {
    GuardChannel input;
    GuardChannel controller;
    LivenessFacts facts{};

    // By default the guardian is 5500 ms past activation and heard from everyone 100 ms ago. A
    // test then spoils single fields, so that the verdict can be traced to that one change.
    explicit Cycle(int64_t now = T0 + 5500) : input(ready_channel(now - 100)), controller(ready_channel(now - 100)) {
        facts.now = now;
        facts.activation_ms = T0;
        facts.stop_record = 0;
        facts.target_intact = true;
        facts.announced = true;
        // facts points into this same object, so later changes to input or controller reach the
        // rules without another assignment. A copied Cycle would still point at the channels of
        // the original.
        facts.input = &input;
        facts.controller = &controller;
        facts.broker_valid = true;
        facts.broker_t1 = now - 100;
    }
    // Folds the verdict into one string so that a single comparison covers reason and phase. A
    // null reason means that the guardian goes on, and a phase key, where there is one, is
    // appended as " key=value".
    std::string verdict() {
        const LivenessVerdict v = apply_liveness_rules(facts);
        if (v.reason == nullptr) return "pass";
        std::string out = v.reason;
        if (v.phase_key != nullptr) out += std::string(" ") + v.phase_key + "=" + v.phase_value;
        return out;
    }
};

TEST(Liveness, AFreshAnnouncedGuardianPasses) { EXPECT_EQ("pass", Cycle().verdict()); }

TEST(Liveness, RulesInTheirOrder) {
    // Everything is wrong at once, and the causes are then removed from the highest rank down.
    // Each removal uncovers the next reason, which proves the order and not just the single rules.
    Cycle c;
    c.facts.signalled = true;
    c.facts.stop_record = 1;
    c.facts.target_intact = false;
    c.facts.limit_ms = 1000;
    c.controller.heartbeat_ms = 1;
    EXPECT_EQ("signal", c.verdict());
    c.facts.signalled = false;
    EXPECT_EQ("external_stop", c.verdict());
    c.facts.stop_record = -1;  // an unreadable stop record ends it too
    EXPECT_EQ("external_stop", c.verdict());
    c.facts.stop_record = 0;
    EXPECT_EQ("home_changed", c.verdict());
    c.facts.target_intact = true;
    EXPECT_EQ("trial_expired", c.verdict());
    // A limit of 0 means no bound: the 5500 ms since activation no longer count, and the stale
    // controller heartbeat is what remains.
    c.facts.limit_ms = 0;
    EXPECT_EQ("controller_expired", c.verdict());
}

TEST(Liveness, TheCallersBoundEndsAtSecondsTimesAThousand) {
    // The bound is measured from activation and ends on equality: 4999 ms of a 5000 ms limit pass,
    // 5000 ms do not.
    Cycle c(T0 + 4999);
    c.facts.limit_ms = 5000;
    EXPECT_EQ("pass", c.verdict());
    Cycle d(T0 + 5000);
    d.facts.limit_ms = 5000;
    d.input.heartbeat_ms = d.controller.heartbeat_ms = T0 + 4900;
    EXPECT_EQ("trial_expired", d.verdict());
}

TEST(Liveness, ActivationTimeoutPhases) {
    const int64_t now = T0 + 2000;
    struct Case {
        const char* phase;
        // The lambdas capture nothing and so convert to plain function pointers. Each damages one
        // fact of an otherwise fresh cycle, and the last damages none, to reach the phase that is
        // left when no party is to blame.
        void (*shape)(Cycle&);
    } cases[] = {
        {"waiting-for-ready", [](Cycle& c) { c.input = GuardChannel{}; }},
        {"waiting-for-ping", [](Cycle& c) { c.input.heartbeat_ms = c.facts.now - 2000; }},
        {"waiting-for-input-rescan", [](Cycle& c) { c.input.wait_ms = c.facts.now - 2000; }},
        {"waiting-for-controller", [](Cycle& c) { c.controller = GuardChannel{}; }},
        {"waiting-for-controller", [](Cycle& c) { c.controller.heartbeat_ms = c.facts.now - 2000; }},
        {"waiting-for-broker", [](Cycle& c) { c.facts.broker_valid = false; }},
        {"waiting-for-broker", [](Cycle& c) { c.facts.broker_t1 = c.facts.now - 2000; }},
        {"activation-deadline", [](Cycle&) {}},
    };
    for (const Case& k : cases) {
        Cycle c(now);
        c.facts.announced = false;
        // Refreshed before shape runs, since shape may overwrite these very fields; in the other
        // order the stale heartbeats would be lost.
        c.input.heartbeat_ms = c.controller.heartbeat_ms = now - 10;
        k.shape(c);
        EXPECT_EQ(std::string("input_expired activation_timeout_phase=") + k.phase, c.verdict());
    }
    Cycle early(now - 1);
    early.facts.announced = false;
    early.controller = GuardChannel{};
    early.facts.broker_valid = false;
    // A broker file that does not exist yet is told apart from an unreadable one; only the absent
    // one is tolerated during activation.
    early.facts.broker_absent = true;
    EXPECT_EQ("pass", early.verdict());  // 1999 ms: still activating
}

TEST(Liveness, InputSilenceLimits) {
    // Without CHECK support the heartbeat may be 1999 ms old, and 2000 ms ends the guardian.
    Cycle basic(T0 + 10000);
    basic.input.heartbeat_ms = T0 + 10000 - 1999;
    EXPECT_EQ("pass", basic.verdict());
    basic.input.heartbeat_ms = T0 + 10000 - 2000;
    EXPECT_EQ("input_expired input_timeout_phase=waiting-for-ping", basic.verdict());

    // With CHECK support the limit rises to 62000 ms. The clock is set to T0 + 70000 so that even
    // a heartbeat of that age lies after activation, at T0 + 8000.
    Cycle checked(T0 + 70000);
    checked.input = ready_channel(T0 + 70000 - 61999, true);
    EXPECT_EQ("pass", checked.verdict());
    checked.input.heartbeat_ms = T0 + 70000 - 62000;
    EXPECT_EQ("input_expired input_timeout_phase=waiting-for-ping", checked.verdict());

    Cycle waiting(T0 + 10000);
    // The heartbeat is 9000 ms old, well within the 62000 ms limit, so the result depends on
    // wait_ms alone: a pending WAIT has its own 2000 ms limit.
    waiting.input = ready_channel(T0 + 1000, true);
    waiting.input.wait_ms = T0 + 10000 - 1999;
    EXPECT_EQ("pass", waiting.verdict());
    waiting.input.wait_ms = T0 + 10000 - 2000;
    EXPECT_EQ("input_expired input_timeout_phase=waiting-for-input-rescan", waiting.verdict());
}

TEST(Liveness, ControllerSilenceEndsAfter1999) {
    Cycle c(T0 + 10000);
    c.controller.heartbeat_ms = T0 + 10000 - 1999;
    EXPECT_EQ("pass", c.verdict());
    c.controller.heartbeat_ms = T0 + 10000 - 2000;
    EXPECT_EQ("controller_expired", c.verdict());
}

TEST(Liveness, BrokerLease) {
    // gate_config is global and the broker rule depends on it, so the form is set explicitly here
    // and put back to 0 after the QML check.
    gate_config.variant = 0;  // the C1 form
    Cycle c(T0 + 10000);
    c.facts.broker_t1 = T0 + 10000 - 1999;
    EXPECT_EQ("pass", c.verdict());
    c.facts.broker_t1 = T0 + 10000 - 2000;
    EXPECT_EQ("broker_expired", c.verdict());  // no CHECK support: no grace
    c.input.extended = true;
    EXPECT_EQ("pass", c.verdict());  // grace after the announcement with CHECK support
    // Grace covers a broker silence from 2000 ms up to, but not including, 15000 ms.
    c.facts.broker_t1 = T0 + 10000 - 15000;
    EXPECT_EQ("broker_expired", c.verdict());
    c.facts.broker_t1 = T0 + 10000 - 2000;
    gate_config.variant = 1;  // the QML form has no grace
    EXPECT_EQ("broker_expired", c.verdict());
    gate_config.variant = 0;
    // broker_t1 is still only 2000 ms old, an age that had grace above; an invalid broker record
    // gets none.
    c.facts.broker_valid = false;
    EXPECT_EQ("broker_expired", c.verdict());

    Cycle starting(T0 + 500);
    starting.facts.announced = false;
    starting.facts.broker_valid = false;
    starting.facts.broker_absent = true;
    EXPECT_EQ("pass", starting.verdict());
    starting.facts.broker_absent = false;  // an unreadable broker file
    EXPECT_EQ("broker_expired", starting.verdict());
}

TEST(Liveness, CheckPromotion) {
    const int64_t now = T0 + 10000;
    GuardChannel input = ready_channel(now - 1000, true);
    // A CHECK becomes the heartbeat only when no more input waits, it is younger than 350 ms and
    // it is later than the heartbeat. 349 ms is the oldest age that still counts.
    input.check_ms = now - 349;
    consume_check(input, true, now);
    EXPECT_EQ(now - 349, input.check_ms);  // more input waiting: kept
    // Once no input waits the CHECK is used up either way: promoted or dropped, check_ms returns
    // to 0, so it cannot be judged twice.
    consume_check(input, false, now);
    EXPECT_EQ(now - 349, input.heartbeat_ms);
    EXPECT_EQ(0, input.check_ms);

    input = ready_channel(now - 1000, true);
    input.check_ms = now - 350;
    consume_check(input, false, now);
    EXPECT_EQ(now - 1000, input.heartbeat_ms);  // too old: dropped
    EXPECT_EQ(0, input.check_ms);

    input = ready_channel(now - 100, true);
    input.check_ms = now - 100;  // not later than the heartbeat
    consume_check(input, false, now);
    EXPECT_EQ(now - 100, input.heartbeat_ms);
    EXPECT_EQ(0, input.check_ms);

    input = ready_channel(now - 1000, true);
    input.wait_ms = now - 500;
    input.check_ms = now - 10;
    consume_check(input, false, now);
    EXPECT_EQ(now - 10, input.heartbeat_ms);
    EXPECT_EQ(0, input.wait_ms);  // a promoted CHECK ends the WAIT
}

TEST(Liveness, HealthCodes) {
    const int64_t now = T0 + 10000;
    GuardChannel basic = ready_channel(now - 1999);
    // The channel is ready and fresh, yet an unannounced guardian still counts as starting.
    EXPECT_EQ(HEALTH_STARTING, computed_health_code(false, basic, now));
    EXPECT_EQ(HEALTH_READY, computed_health_code(true, basic, now));
    GuardChannel checked = ready_channel(now - 100, true);
    EXPECT_EQ(HEALTH_VERIFIED, computed_health_code(true, checked, now));
    checked.heartbeat_ms = now - 2000;
    EXPECT_EQ(HEALTH_WAITING, computed_health_code(true, checked, now));
    checked.heartbeat_ms = now - 100;
    // A pending WAIT gives the waiting code even though the heartbeat is only 100 ms old.
    checked.wait_ms = now - 50;
    EXPECT_EQ(HEALTH_WAITING, computed_health_code(true, checked, now));

    // Code 4 holds through the hold-until time and while input is busy.
    EXPECT_EQ(HEALTH_RECONNECTING, held_health_code(HEALTH_VERIFIED, true, now + 1, now, false));
    // The time part of the hold ends when now reaches the hold-until time, so here the busy input
    // alone keeps code 4. With the flag in the second argument off, neither of them holds it.
    EXPECT_EQ(HEALTH_RECONNECTING, held_health_code(HEALTH_VERIFIED, true, now, now, true));
    EXPECT_EQ(HEALTH_VERIFIED, held_health_code(HEALTH_VERIFIED, true, now, now, false));
    EXPECT_EQ(HEALTH_VERIFIED, held_health_code(HEALTH_VERIFIED, false, now + 1, now, true));
}

}  // namespace

/*
 * Checks who gets a slot when the metrics endpoint is scraped: first that addresses of one host
 * reduce to one source, then what becomes of a newcomer given the slots already held. The held
 * list runs from oldest to newest, so the position in it stands for age, and a replaced slot is
 * named by that position.
 */
#include "tunnel/telemetry/metrics_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvorine {
namespace {

ScrapeSource from(const char* address) { return ScrapeSourceOf(asio::ip::make_address(address)); }

TEST(ScrapeSlots, AHostIsOneSource) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.1", "::ffff:10.0.0.1", true},   // as a dual-stack listener sees it
        {"10.0.0.1", "::ffff:10.0.0.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:10.0.0.1", "::", false},
    };
    for (const auto& c : cases) EXPECT_EQ(from(c.a) == from(c.b), c.same) << c.a << " " << c.b;
}

TEST(ScrapeSlots, ANewcomerTakesAFreeSlotOrTheShareOfTheSourceHoldingMost) {
    // The share binds even while slots are free: with two held, a third connection from a replaces
    // position 0. To a source below its share, a full table yields only a slot of a source holding
    // more: with b, c, c, d held, e replaces position 1. Slots marked false are being answered and
    // are passed over.
    constexpr std::size_t kSlots = 4, kShare = 2;
    const ScrapeSource a = from("10.0.0.1"), b = from("10.0.0.2"), c = from("10.0.0.3"), d = from("10.0.0.4"),
                       e = from("10.0.0.5");
    using K = SlotChoice::Kind;
    const struct {
        const char* what;
        std::vector<HeldSlot> held;  // oldest first
        ScrapeSource source;
        K kind;
        std::size_t replaced;
    } cases[] = {
        {"a free slot", {}, a, K::Take, 0},
        {"below its share", {{a}, {b}}, a, K::Take, 0},
        {"at its share: its own oldest replaceable", {{a, false}, {b}, {a}, {a}}, a, K::Replace, 2},
        {"at its share, every one being answered", {{a, false}, {a, false}}, a, K::Refuse, 0},
        {"at its share with free slots left", {{a}, {a}}, a, K::Replace, 0},
        {"full: the oldest of the source holding most", {{b}, {c}, {c}, {d}}, e, K::Replace, 1},
        {"full: of the most-holding, the oldest replaceable", {{b}, {c, false}, {c}, {d}}, e, K::Replace, 2},
        {"full, each holding one: the oldest", {{b}, {c}, {d}, {e}}, a, K::Replace, 0},
        {"full, none holding more than it", {{a}, {b}, {c}, {d}}, a, K::Refuse, 0},
        {"full, the most-holding all being answered", {{c, false}, {c, false}, {d}, {a}}, a, K::Refuse, 0},
        {"full, being answered is never cut", {{b, false}, {c, false}, {d, false}, {e, false}}, a, K::Refuse, 0},
    };
    for (const auto& t : cases) {
        SlotChoice choice = ChooseScrapeSlot(t.held, t.source, kSlots, kShare);
        EXPECT_EQ(choice.kind, t.kind) << t.what;
        // The position has a meaning for Replace alone; the 0 in the other rows is not compared.
        if (t.kind == K::Replace) {
            EXPECT_EQ(choice.replaced, t.replaced) << t.what;
        }
    }
}

}  // namespace
}  // namespace halvorine

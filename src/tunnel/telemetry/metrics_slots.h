// How the metrics endpoint shares its scrape slots, so that a few slow or
// hostile clients cannot hold them all: each source holds a bounded share,
// and a newcomer may take the slot of a connection that is not being answered
// from a source that holds more than its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/ip/address.hpp>

namespace halvorine {

// Where a scrape connection comes from, as the slots are shared out: an IPv4
// address (an IPv4-mapped IPv6 one alike), or the /64 network of an IPv6
// address, which one host usually holds whole.
using ScrapeSource = std::array<uint8_t, 16>;

ScrapeSource ScrapeSourceOf(const asio::ip::address& address);

// A slot in use.
struct HeldSlot {
    ScrapeSource source;
    // Not being answered: its request is still being read, or its answer has
    // been sent whole and it is only waiting for the scraper to close.
    bool replaceable = true;
};

// Where a new scrape connection goes.
struct SlotChoice {
    enum Kind : uint8_t { Take, Replace, Refuse };
    Kind kind = Refuse;
    std::size_t replaced = 0;  // for Replace: the index in held of the slot to close
};

// held lists the slots in use, oldest first, of slots in all. A connection from
// source takes a free slot while its source holds fewer than perSource; a
// source at its share replaces its own oldest replaceable slot; when every
// slot is held, a connection replaces the oldest replaceable slot of the
// source that holds most among those holding more than its own. Else it is
// refused. So a source that floods churns only its own share, slow clients
// from many sources give way to a newcomer, and an answer under way is never
// cut.
SlotChoice ChooseScrapeSlot(std::span<const HeldSlot> held, const ScrapeSource& source, std::size_t slots,
                            std::size_t perSource);

}  // namespace halvorine

// connector/filters/rewrite_filters.h — the filters that rewrite addresses an
// application names inside its own data: FTP passive replies, and the port
// numbers in a dynamic service's web pages.
//
// Owns: nothing global. Each filter is a HoseFilterFn with its circuit as
// user data and runs on the tunnel's own thread inside the engine's commits:
//
//   host:   FTP server --in-hose--> tunnel  filterFtpPassiveReply  (reads 227, sets entry 5)
//   remote: FTP client <-out-hose-- tunnel  rewriteFtpPassiveReply (227 names entry 5)
//   remote: browser    <-out-hose-- tunnel  filterHtmlStream       (the circuit's rule set)
//
// Contract: a filter never holds bytes back and never changes the stream's
// length; it patches only the region being committed. What a filter keeps
// between regions (the FTP line, the HTML tag text) lives in the circuit's
// work hose, capped, so two FTP sessions in one tunnel never mix their lines
// and no input can grow memory or stop the stream.
#pragma once

#include <cstddef>

#include "connector/engine/tunnel_records.h"

/// Longest FTP reply line that is examined; a longer one passes unexamined.
constexpr size_t kFtpLineMax = 32768;
/// Longest HTML tag text that is matched; a longer tag counts as plain text.
constexpr size_t kHtmlTagMax = 8192;
/// Index of the FTP data service in a tunnel's table.
constexpr int kFtpDataEntry = 5;

/// The CR of the first CR LF pair wholly inside [bytes, bytes + length), or
/// null.
const std::byte *findCRLF(const std::byte *bytes, size_t length);

/// Host side: a "227 ...(h1,h2,h3,h4,p1,p2)" reply sets the address and port
/// of the tunnel's FTP data entry. The stream is never changed.
void filterFtpPassiveReply(std::byte *region, size_t length, void *vc) noexcept;
/// Remote side: the address of a 227 reply is rewritten, in the same number
/// of bytes, to the tunnel's own FTP data listener.
void rewriteFtpPassiveReply(std::byte *region, size_t length, void *vc) noexcept;
/// Remote side: the circuit's rule set, applied outside and inside HTML tags.
void filterHtmlStream(std::byte *region, size_t length, void *vc) noexcept;

/// Sets (on) or clears the FTP filter of |vc|: the reader of 227 replies on
/// the in-hose of a connecting circuit, the rewriter on the out-hose of a
/// listening one. 1, or 0 without a circuit.
int installFtpFilter(TunnelRec &tunnel, int on, VCRec *vc);
/// Sets (on) or clears the HTML filter on the out-hose of |vc|. 1, or 0
/// without a circuit or for a connecting service.
int installHtmlFilter(TunnelRec &tunnel, int on, VCRec *vc);

/// Called as a circuit opens: FTP control circuits (type 4 or well-known
/// port 21) get the FTP filter; listening port-80 circuits with a rule set
/// get the HTML filter.
void startRewriteFilters(TunnelRec &tunnel, VCRec &vc);

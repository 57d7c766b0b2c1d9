#ifndef BRIVANE_BENCH_HOSTILE_PEERS_H
#define BRIVANE_BENCH_HOSTILE_PEERS_H

// The hostile peers the benchmarks play against a follower node: the end-to-end tests' own
// (test/ is on the benchmark's include path), under the benchmarks' names.
#include "daemon/hostile_peers.h"

namespace brivane::bench {

using test::AnswerPing;
using test::LatePeer;
using test::LateStyle;
using test::ProtocolLink;
using test::Withholder;
using test::WithheldHeaders;

}  // namespace brivane::bench

#endif  // BRIVANE_BENCH_HOSTILE_PEERS_H

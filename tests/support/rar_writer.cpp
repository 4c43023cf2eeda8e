/*
 * Builds RAR archives in memory, with a compressor for the LZ and audio methods of RAR 2.0.
 * MakeRar writes the blocks and has an Encoder pack each compressed member; PackRar20 gives the
 * bare stream of one. Encoder::Member first turns the data into tokens, then, for each stretch of
 * them, counts symbols, writes Huffman tables and writes the tokens with those codes. Window, old
 * distances, tables and audio predictors carry over between members, so a solid archive puts its
 * members through one Encoder in archive order, while otherwise each compressed member gets a new
 * one.
 */
#include "tests/support/rar_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <unordered_map>

#include <zlib.h>

namespace orvex::testing {

namespace {

// The 298 main symbols are 256 literals, 256 for the last match, 257-260 for old distances,
// 261-268 for short matches, 269 for new tables and 270-297 for the 28 length slots. An audio
// table has 256 deltas and the new-tables symbol.
constexpr int kMainCodes = 298, kDistanceCodes = 48, kRepeatCodes = 28, kAudioCodes = 257, kLengthCodes = 19;

template <std::size_t N>
std::array<std::uint32_t, N> Bases(const std::array<std::uint8_t, N>& bits) {
  // Each slot starts where the one before it ends, 1 << bits values later: kShortBits gives 0, 4,
  // 8, 16, 32, 64, 128, 192, and its last slot runs to 255.
  std::array<std::uint32_t, N> bases{};
  for (std::size_t i = 1; i < N; ++i) bases[i] = bases[i - 1] + (1u << bits[i - 1]);
  return bases;
}
const std::array<std::uint8_t, 28> kLengthBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                  2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
const std::array<std::uint8_t, 48> kDistanceBits = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                    7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
                                                    15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
const std::array<std::uint8_t, 8> kShortBits = {2, 2, 3, 4, 5, 6, 6, 6};
const auto kLengthBases = Bases(kLengthBits);
const auto kDistanceBases = Bases(kDistanceBits);
const auto kShortBases = Bases(kShortBits);

template <std::size_t N>
int SlotOf(const std::array<std::uint32_t, N>& bases, const std::array<std::uint8_t, N>& bits, std::uint32_t v) {
  for (std::size_t i = 0; i < N; ++i)
    if (v >= bases[i] && v < bases[i] + (1u << bits[i])) return static_cast<int>(i);
  return -1;
}

class BitWriter {
 public:
  // Highest bit first: Put(5, 3) on an empty writer leaves 101 pending, which Finish would pad to
  // A0. With n of 0 nothing is written.
  void Put(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      current_ = static_cast<std::uint8_t>((current_ << 1) | ((value >> i) & 1));
      if (++count_ == 8) {
        out_ += static_cast<char>(current_);
        current_ = 0;
        count_ = 0;
      }
    }
  }
  std::string Finish() {
    if (count_) Put(0, 8 - count_);
    // Slack the decoder's look-ahead reads.
    out_ += std::string(2, '\0');
    return out_;
  }

 private:
  std::string out_;
  std::uint8_t current_ = 0;
  int count_ = 0;
};

// Code lengths of at most `limit` bits for the frequencies.
std::vector<std::uint8_t> CodeLengths(std::vector<std::uint32_t> freq, int limit) {
  // Plain Huffman building, tried again with flatter frequencies until the deepest code fits.
  // Halving rounds up, so 5 becomes 3 and a used symbol stays at 1 or more; once the weights are
  // level, 298 symbols need about 9 bits, well inside 15.
  const int n = static_cast<int>(freq.size());
  for (;;) {
    std::vector<std::uint8_t> lengths(n, 0);
    struct Node {
      std::uint64_t weight;
      int left, right, symbol;
    };
    std::vector<Node> nodes;
    using Item = std::pair<std::uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (int i = 0; i < n; ++i)
      if (freq[i]) {
        nodes.push_back({freq[i], -1, -1, i});
        queue.push({freq[i], static_cast<int>(nodes.size()) - 1});
      }
    if (nodes.empty()) return lengths;
    // A lone root would have depth 0, which means an unused symbol, so it gets one bit.
    if (nodes.size() == 1) {
      lengths[nodes[0].symbol] = 1;
      return lengths;
    }
    while (queue.size() > 1) {
      auto a = queue.top();
      queue.pop();
      auto b = queue.top();
      queue.pop();
      nodes.push_back({a.first + b.first, a.second, b.second, -1});
      queue.push({a.first + b.first, static_cast<int>(nodes.size()) - 1});
    }
    int longest = 0;
    std::vector<std::pair<int, int>> stack = {{queue.top().second, 0}};
    while (!stack.empty()) {
      auto [index, depth] = stack.back();
      stack.pop_back();
      const Node& node = nodes[index];
      if (node.symbol >= 0) {
        lengths[node.symbol] = static_cast<std::uint8_t>(depth);
        longest = std::max(longest, depth);
      } else {
        stack.push_back({node.left, depth + 1});
        stack.push_back({node.right, depth + 1});
      }
    }
    if (longest <= limit) return lengths;
    for (auto& f : freq)
      if (f) f = (f + 1) / 2;
  }
}

// Canonical codes for the lengths, as the reader assigns them.
std::vector<std::uint32_t> CodesOf(const std::vector<std::uint8_t>& lengths) {
  // Shorter codes come first, and symbols of one length are numbered in order. Lengths {2, 1, 3,
  // 3} give the codes 10, 0, 110 and 111. A length must be under 16 to fit the arrays.
  std::uint32_t count[16] = {}, next[16] = {};
  for (auto l : lengths) ++count[l];
  count[0] = 0;
  std::uint32_t code = 0;
  for (int len = 1; len < 16; ++len) {
    next[len] = code;
    code = (code + count[len]) << 1;
  }
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i]) codes[i] = next[lengths[i]]++;
  return codes;
}

struct Code {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint32_t> codes;
  void Put(BitWriter& w, int symbol) const {
    if (symbol < 0 || symbol >= static_cast<int>(lengths.size()) || lengths[symbol] == 0) std::abort();
    w.Put(codes[symbol], lengths[symbol]);
  }
};

// One channel's adaptive predictor: k weighs the recent differences d1 to d4 and the change in the
// byte coded just before, and dif adds up the error for the present weights and for each weight
// moved one step either way.
struct AudioChannel {
  int k[5] = {};
  int d1 = 0, d2 = 0, d3 = 0, d4 = 0;
  int last_delta = 0;
  std::uint32_t dif[11] = {};
  std::uint32_t byte_count = 0;
  int last_char = 0;
};

// One token of a member's stream.
struct Token {
  // kMatch uses bits1 for the length and bits2 for the distance; kShort has its distance in bits1;
  // kOld leaves bits1 empty and has its length in bits2.
  enum Kind { kLiteral, kLast, kOld, kShort, kMatch, kAudio } kind;
  int symbol;             // main (or audio) symbol
  int extra_symbol = -1;  // distance or repeat-length symbol
  std::uint32_t bits1 = 0, nbits1 = 0;  // extra bits after the symbol
  std::uint32_t bits2 = 0, nbits2 = 0;  // extra bits after the second symbol
  int channel = 0;
};

class Encoder {
 public:
  std::string Member(const std::string& data, bool audio, int channels, int table_every) {
    BitWriter w;
    // AudioTokens moves current_channel_ past the whole member, but the first table switch is
    // coded for the channel at which the previous member stopped, so that is kept here.
    const int channel_before = current_channel_;
    std::vector<Token> tokens = audio ? AudioTokens(data, channels) : LzTokens(data);
    const std::size_t every = table_every > 0 ? static_cast<std::size_t>(table_every) : tokens.size() + 1;
    // With 10 tokens and table_every 4 the stretches start at 0, 4 and 8. An empty member still
    // goes round once and writes its tables.
    for (std::size_t start = 0; start < tokens.size() || start == 0; start += every) {
      const std::size_t end = std::min(tokens.size(), start + every);
      // A new set of tables: announced with the old ones after the first.
      if (tables_written_) {
        // audio_ is still the mode of the tables in force, which may differ from the new member's,
        // and the reader knows only those codes at this point.
        if (audio_) audio_codes_[start == 0 ? channel_before : tokens[start].channel].Put(w, 256);
        else main_.Put(w, 269);
      }
      WriteTables(w, tokens, start, end, audio, channels);
      for (std::size_t i = start; i < end; ++i) PutToken(w, tokens[i]);
      if (tokens.empty()) break;
    }
    // Only now, because LzTokens joins history_ and data itself. Audio data enters the window as
    // well.
    history_ += data;
    return w.Finish();
  }
  // A stored member of a solid archive: in the window all the same.
  void Append(const std::string& data) { history_ += data; }

 private:
  // --- Tokens ---
  void Push(std::uint32_t length, std::uint32_t distance) {
    last_distance_ = old_distance_[old_at_++ & 3] = distance;
    last_length_ = length;
  }
  std::uint32_t MatchLength(const std::string& all, std::size_t at, std::uint32_t distance, std::uint32_t cap) {
    // A distance of 0 is a ring slot not yet filled. A match may run into the bytes it produces:
    // in "aaaa", distance 1 at position 1 matches three bytes.
    if (distance == 0 || distance > at) return 0;
    std::uint32_t n = 0;
    while (n < cap && at + n < all.size() && all[at + n] == all[at + n - distance]) ++n;
    return n;
  }
  std::vector<Token> LzTokens(const std::string& data) {
    const std::string all = history_ + data;
    std::vector<Token> tokens;
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> chains;
    auto key = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(all[i])) |
             static_cast<std::uint32_t>(static_cast<std::uint8_t>(all[i + 1])) << 8 |
             static_cast<std::uint32_t>(static_cast<std::uint8_t>(all[i + 2])) << 16;
    };
    for (std::size_t i = 0; i + 2 < history_.size(); ++i) chains[key(i)].push_back(i);
    std::size_t at = history_.size();
    while (at < all.size()) {
      const std::uint32_t left = static_cast<std::uint32_t>(all.size() - at);
      Token best{Token::kLiteral, static_cast<std::uint8_t>(all[at])};
      std::uint32_t best_length = 1;
      // The last match again (code 256).
      if (last_length_ >= 2 && last_length_ <= left && MatchLength(all, at, last_distance_, last_length_) == last_length_) {
        // This symbol carries neither length nor distance, so it fits only when the whole last
        // length matches again.
        best = Token{Token::kLast, 256};
        best_length = last_length_;
      }
      // Old distances (257-260).
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t d = old_distance_[(old_at_ - 1 - k) & 3];
        // The reader lengthens far matches by adj, so it is taken off before coding: 20 bytes at
        // 0x2500 have adj 2 and code 20 - 2 - 2 = 16, slot 12 with no remainder.
        const std::uint32_t adj = (d >= 0x101) + (d >= 0x2000) + (d >= 0x40000);
        const std::uint32_t n = MatchLength(all, at, d, 255 + 2 + adj);
        if (n >= 2 + adj && n > best_length + 1) {
          const int slot = SlotOf(kLengthBases, kLengthBits, n - adj - 2);
          best = Token{Token::kOld, 257 + k, slot, 0, 0, n - adj - 2 - kLengthBases[slot], kLengthBits[slot]};
          best_length = n;
        }
      }
      // A general match.
      if (at + 2 < all.size()) {
        auto found = chains.find(key(at));
        if (found != chains.end()) {
          const auto& list = found->second;
          int tries = 0;
          // Newest position first, 64 at most to bound the time. Positions ascend in the list, so
          // once one is too far back the rest are too.
          for (auto it = list.rbegin(); it != list.rend() && tries < 64; ++it, ++tries) {
            const std::uint32_t d = static_cast<std::uint32_t>(at - *it);
            if (d > 0xF0000) break;
            const std::uint32_t adj = (d >= 0x2000) + (d >= 0x40000);
            const std::uint32_t n = MatchLength(all, at, d, 255 + 3 + adj);
            if (n >= 3 + adj && n > best_length + 1) {
              const int ls = SlotOf(kLengthBases, kLengthBits, n - adj - 3);
              const int ds = SlotOf(kDistanceBases, kDistanceBits, d - 1);
              best = Token{Token::kMatch, 270 + ls, ds, n - adj - 3 - kLengthBases[ls], kLengthBits[ls],
                           d - 1 - kDistanceBases[ds], kDistanceBits[ds]};
              best_length = n;
            }
          }
        }
      }
      // Two bytes close by (261-268).
      if (best_length < 2) {
        for (std::uint32_t d = 1; d <= 256 && d <= at; ++d)
          if (MatchLength(all, at, d, 2) == 2) {
            // Distance 10 becomes 9, which is slot 2 (from 8, 3 bits): symbol 263 and extra 1. The
            // search starts at 1, so the nearest copy is taken.
            const int slot = SlotOf(kShortBases, kShortBits, d - 1);
            best = Token{Token::kShort, 261 + slot, -1, d - 1 - kShortBases[slot], kShortBits[slot]};
            best_length = 2;
            break;
          }
      }
      // Repeats what the reader does to its distance ring and last match after this token; the two
      // have to stay in step, or later kLast and kOld symbols would name other distances.
      switch (best.kind) {
        case Token::kLast:
          Push(last_length_, last_distance_);
          break;
        case Token::kOld: {
          // symbol - 256 is k + 1, so this is the slot the search looked at; it is read before
          // Push moves old_at_.
          const std::uint32_t d = old_distance_[(old_at_ - (best.symbol - 256)) & 3];
          Push(best_length, d);
          break;
        }
        case Token::kMatch:
          Push(best_length, kDistanceBases[best.extra_symbol] + 1 + best.bits2);
          break;
        case Token::kShort:
          Push(2, kShortBases[best.symbol - 261] + 1 + best.bits1);
          break;
        default:
          break;
      }
      tokens.push_back(best);
      for (std::uint32_t i = 0; i < best_length; ++i, ++at)
        if (at + 2 < all.size()) chains[key(at)].push_back(at);
    }
    return tokens;
  }

  std::vector<Token> AudioTokens(const std::string& data, int channels) {
    std::vector<Token> tokens;
    if (current_channel_ >= channels) current_channel_ = 0;
    for (char c : data) {
      AudioChannel& v = audio_state_[current_channel_];
      // The predictor as the reader runs it, then the delta that gives c.
      AudioChannel probe = v;
      // Worked out on a copy, because Update makes the same shift on the real state.
      probe.d4 = probe.d3;
      probe.d3 = probe.d2;
      probe.d2 = probe.last_delta - probe.d1;
      probe.d1 = probe.last_delta;
      // With all weights 0 the prediction is the last byte: 8 * 100 >> 3 is 100, and for a byte of
      // 103 the delta is (100 - 103) & 0xFF = 253.
      int predicted = 8 * probe.last_char + probe.k[0] * probe.d1 + probe.k[1] * probe.d2 + probe.k[2] * probe.d3 +
                      probe.k[3] * probe.d4 + probe.k[4] * channel_delta_;
      predicted = (predicted >> 3) & 0xFF;
      const int delta = (predicted - static_cast<std::uint8_t>(c)) & 0xFF;
      Update(delta, channels);
      tokens.push_back(Token{Token::kAudio, delta, -1, 0, 0, 0, 0, 0});
      tokens.back().channel = current_channel_;
      if (++current_channel_ == channels) current_channel_ = 0;
    }
    return tokens;
  }
  void Update(int delta, int) {
    // Takes the delta as the reader gets it and rebuilds the byte from it, so both sides adapt
    // their weights alike. It works on current_channel_, so it has to run before that moves on.
    AudioChannel& v = audio_state_[current_channel_];
    ++v.byte_count;
    v.d4 = v.d3;
    v.d3 = v.d2;
    v.d2 = v.last_delta - v.d1;
    v.d1 = v.last_delta;
    int predicted = 8 * v.last_char + v.k[0] * v.d1 + v.k[1] * v.d2 + v.k[2] * v.d3 + v.k[3] * v.d4 +
                    v.k[4] * channel_delta_;
    predicted = (predicted >> 3) & 0xFF;
    const std::uint32_t ch = static_cast<std::uint32_t>(predicted - delta);
    // The error is scaled by 8 like the sum before its shift. Lowering k[i] by one lowers that sum
    // by others[i], so d - others[i] is the error it would have left; d + others[i] is that for
    // raising it.
    const int d = static_cast<int>(static_cast<std::int8_t>(delta)) * 8;
    const int others[5] = {v.d1, v.d2, v.d3, v.d4, channel_delta_};
    v.dif[0] += static_cast<std::uint32_t>(std::abs(d));
    for (int i = 0; i < 5; ++i) {
      v.dif[1 + 2 * i] += static_cast<std::uint32_t>(std::abs(d - others[i]));
      v.dif[2 + 2 * i] += static_cast<std::uint32_t>(std::abs(d + others[i]));
    }
    // Needs last_char before the next line replaces it. channel_delta_ is shared, so the next
    // channel predicts from this channel's change.
    channel_delta_ = v.last_delta = static_cast<std::int8_t>(ch - static_cast<std::uint32_t>(v.last_char));
    v.last_char = static_cast<int>(ch & 0xFF);
    // Every 32 bytes of the channel the candidate with the least total error wins and the sums
    // start again. On a tie with dif[0] the weights stay.
    if ((v.byte_count & 0x1F) == 0) {
      std::uint32_t least = v.dif[0];
      int which = 0;
      v.dif[0] = 0;
      for (int i = 1; i < 11; ++i) {
        if (v.dif[i] < least) {
          least = v.dif[i];
          which = i;
        }
        v.dif[i] = 0;
      }
      if (which > 0) {
        // which 1 and 2 belong to k[0], 9 and 10 to k[4]; odd lowers, even raises. The tests keep
        // a weight between -17 and 16.
        int& k = v.k[(which - 1) / 2];
        if (which % 2 == 1) {
          if (k >= -16) --k;
        } else if (k < 16) {
          ++k;
        }
      }
    }
  }

  // --- Tables ---
  void WriteTables(BitWriter& w, const std::vector<Token>& tokens, std::size_t start, std::size_t end, bool audio,
                   int channels) {
    std::vector<std::uint8_t> table;
    if (audio) {
      std::vector<std::vector<std::uint32_t>> freq(channels, std::vector<std::uint32_t>(kAudioCodes, 0));
      for (std::size_t i = start; i < end; ++i) ++freq[tokens[i].channel][tokens[i].symbol];
      for (int c = 0; c < channels; ++c) {
        freq[c][256] += 1;  // the way to the next tables
        audio_codes_[c].lengths = CodeLengths(freq[c], 15);
        audio_codes_[c].codes = CodesOf(audio_codes_[c].lengths);
        table.insert(table.end(), audio_codes_[c].lengths.begin(), audio_codes_[c].lengths.end());
      }
    } else {
      std::vector<std::uint32_t> main(kMainCodes, 0), distance(kDistanceCodes, 0), repeat(kRepeatCodes, 0);
      for (std::size_t i = start; i < end; ++i) {
        ++main[tokens[i].symbol];
        if (tokens[i].kind == Token::kMatch) ++distance[tokens[i].extra_symbol];
        if (tokens[i].kind == Token::kOld) ++repeat[tokens[i].extra_symbol];
      }
      // The count for 269 gives the next table switch a code. Distance and repeat get one count
      // even when unused, so neither table is empty.
      main[269] += 1;
      distance[0] += 1;
      repeat[0] += 1;
      main_.lengths = CodeLengths(main, 15);
      distance_.lengths = CodeLengths(distance, 15);
      repeat_.lengths = CodeLengths(repeat, 15);
      main_.codes = CodesOf(main_.lengths);
      distance_.codes = CodesOf(distance_.lengths);
      repeat_.codes = CodesOf(repeat_.lengths);
      table = main_.lengths;
      table.insert(table.end(), distance_.lengths.begin(), distance_.lengths.end());
      table.insert(table.end(), repeat_.lengths.begin(), repeat_.lengths.end());
    }
    const bool keep = tables_written_;
    w.Put(audio ? 1 : 0, 1);
    w.Put(keep ? 1 : 0, 1);
    if (!keep) std::memset(old_table_, 0, sizeof(old_table_));
    if (audio) w.Put(static_cast<std::uint32_t>(channels - 1), 2);

    // The table as length-code symbols: deltas, repeats (16) and zeros.
    struct Sym {
      int symbol;
      std::uint32_t extra;
      int bits;
    };
    std::vector<Sym> syms;
    for (std::size_t i = 0; i < table.size();) {
      std::size_t run = 1;
      while (i + run < table.size() && table[i + run] == table[i]) ++run;
      // Zero runs are written as such, not as differences: 17 takes 3 to 10 and 18 takes 11 to
      // 138. A run of 150 becomes 138 (extra 127) and 12 (extra 1).
      if (table[i] == 0 && run >= 3) {
        const std::size_t n = std::min<std::size_t>(run, 138);
        if (n >= 11) syms.push_back({18, static_cast<std::uint32_t>(n - 11), 7});
        else syms.push_back({17, static_cast<std::uint32_t>(n - 3), 3});
        i += n;
        continue;
      }
      syms.push_back({(table[i] - old_table_[i]) & 0xF, 0, 0});
      ++i;
      // The same length again: the repeat code.
      std::size_t same = 0;
      while (i + same < table.size() && table[i + same] == table[i - 1] && same < 6) ++same;
      // Repeats the length just written 3 to 6 more times; seven 5s in a row are one difference
      // and a 16 with extra 3. Zeros are left to 17 and 18.
      if (same >= 3 && table[i - 1] != 0) {
        syms.push_back({16, static_cast<std::uint32_t>(same - 3), 2});
        i += same;
      }
    }
    std::vector<std::uint32_t> freq(kLengthCodes, 0);
    for (const Sym& s : syms) ++freq[s.symbol];
    Code lengths;
    lengths.lengths = CodeLengths(freq, 15);
    lengths.codes = CodesOf(lengths.lengths);
    // These lengths go out as plain 4-bit numbers, hence the limit of 15.
    for (int i = 0; i < kLengthCodes; ++i) w.Put(lengths.lengths[i], 4);
    for (const Sym& s : syms) {
      lengths.Put(w, s.symbol);
      if (s.bits) w.Put(s.extra, s.bits);
    }
    // Cleared in full first: an LZ table has 374 entries, four audio tables 1028, and a shorter
    // one must not leave the tail of a longer one behind.
    std::memset(old_table_, 0, sizeof(old_table_));
    std::memcpy(old_table_, table.data(), table.size());
    tables_written_ = true;
    audio_ = audio;
    channels_ = channels;
  }

  void PutToken(BitWriter& w, const Token& t) {
    switch (t.kind) {
      case Token::kAudio:
        audio_codes_[t.channel].Put(w, t.symbol);
        return;
      case Token::kLiteral:
      case Token::kLast:
        main_.Put(w, t.symbol);
        return;
      case Token::kShort:
        main_.Put(w, t.symbol);
        w.Put(t.bits1, static_cast<int>(t.nbits1));
        return;
      case Token::kOld:
        main_.Put(w, t.symbol);
        repeat_.Put(w, t.extra_symbol);
        w.Put(t.bits2, static_cast<int>(t.nbits2));
        return;
      case Token::kMatch:
        main_.Put(w, t.symbol);
        w.Put(t.bits1, static_cast<int>(t.nbits1));
        distance_.Put(w, t.extra_symbol);
        w.Put(t.bits2, static_cast<int>(t.nbits2));
        return;
    }
  }

  std::string history_;
  std::uint32_t old_distance_[4] = {};
  std::uint32_t old_at_ = 0;
  std::uint32_t last_distance_ = 0, last_length_ = 0;
  std::uint8_t old_table_[kAudioCodes * 4] = {};
  bool tables_written_ = false;
  bool audio_ = false;
  int channels_ = 1;
  int current_channel_ = 0;
  int channel_delta_ = 0;
  AudioChannel audio_state_[4];
  Code main_, distance_, repeat_, audio_codes_[4];
};

void Le16(std::string* out, std::uint32_t v) {
  out->push_back(static_cast<char>(v));
  out->push_back(static_cast<char>(v >> 8));
}
void Le32(std::string* out, std::uint32_t v) {
  Le16(out, v);
  Le16(out, v >> 16);
}
std::uint32_t Crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A block whose CRC covers everything after its CRC field.
void PutBlock(std::string* out, const std::string& after_crc) {
  Le16(out, Crc(after_crc) & 0xFFFF);
  *out += after_crc;
}

}  // namespace

std::string RarSampleText(std::size_t size, unsigned seed) {
  const char* words[] = {"update ", "engine ", "module ", "package ", "orvex ", "build ", "1003 ", "\r\n"};
  // The standard fixes mt19937's output, so a seed gives the same text everywhere.
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) out += words[rng() % 8];
  out.resize(size);
  return out;
}

std::string RarSampleNoise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string RarSampleAudio(std::size_t frames, int channels) {
  std::string out;
  // Frames are interleaved, one byte per channel. Each channel is a sine at c + 1 times the base
  // rate, with a ripple of 0 to 4 on top.
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      out += static_cast<char>(128 + 100 * std::sin(0.01 * static_cast<double>(i) * (c + 1)) + (i * 7 % 5));
  return out;
}

std::string PackRar20(const std::string& data, bool audio, int channels, int table_every) {
  Encoder encoder;
  return encoder.Member(data, audio, channels, table_every);
}

std::string MakeRar(const RarArchive& archive) {
  // The explicit 7 keeps the closing zero byte, at which a plain literal would end.
  std::string out = std::string("Rar!\x1A\x07\x00", 7);
  std::string main;
  main += '\x73';
  Le16(&main, (archive.solid ? 0x08 : 0) | (archive.volume ? 0x01 : 0));
  Le16(&main, 13);
  main += std::string(6, '\0');
  PutBlock(&out, main);
  if (archive.comment_first) {
    std::string comment;
    comment += '\x75';
    Le16(&comment, 0);
    Le16(&comment, 7 + 6);
    comment += "remark";
    PutBlock(&out, comment);
  }
  Encoder shared;
  bool first = true;
  for (const RarMember& m : archive.members) {
    std::string packed;
    char method = '0';
    if (m.kind == RarMember::kCompressed || m.kind == RarMember::kAudio) {
      Encoder fresh;
      Encoder& encoder = archive.solid ? shared : fresh;
      packed = encoder.Member(m.data, m.kind == RarMember::kAudio, m.channels, m.table_every);
      method = '3';
    } else if (m.kind == RarMember::kStored) {
      packed = m.data;
      if (archive.solid) shared.Append(m.data);
    }
    std::uint16_t flags = 0x8000 | m.extra_flags;
    if (m.kind == RarMember::kDirectory) flags |= 0xE0;
    if (archive.solid && !first) flags |= 0x10;
    first = false;
    std::string h;
    h += '\x74';
    Le16(&h, flags);
    // Seven bytes of common header (CRC, type, flags, size) and 25 of fixed fields, from the
    // packed size to the attributes.
    Le16(&h, static_cast<std::uint32_t>(32 + m.name.size()));
    Le32(&h, static_cast<std::uint32_t>(packed.size()));
    Le32(&h, m.kind == RarMember::kDirectory ? 0u : static_cast<std::uint32_t>(m.data.size()));
    h += '\x02';
    // The CRC is that of the unpacked data. wrong_crc flips its lowest bit while PutBlock still
    // gives the header a matching CRC, so only the data check fails.
    Le32(&h, m.kind == RarMember::kDirectory ? 0u : Crc(m.data) ^ (m.wrong_crc ? 1u : 0u));
    Le32(&h, 0x5A8E3C21);  // 2025-04-14 07:33:02 in DOS form
    h += static_cast<char>(m.version);
    h += method;
    Le16(&h, static_cast<std::uint32_t>(m.name.size()));
    Le32(&h, m.kind == RarMember::kDirectory ? 0x10 : 0x20);
    h += m.name;
    PutBlock(&out, h);
    out += packed;
  }
  if (archive.end_block) {
    std::string end;
    end += '\x7B';
    Le16(&end, 0x4000);
    Le16(&end, 7);
    PutBlock(&out, end);
  }
  return out;
}

}  // namespace orvex::testing

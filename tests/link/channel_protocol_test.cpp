/*
 * Tests both framing protocols: how commands are pulled out of a byte stream, how incomplete
 * frames are given up, how handler failures behave, how commands are written, and the CRC.
 * pending_driver acts like a channel's input side. It collects arrivals, calls extract_command
 * until it returns false, and keeps the unconsumed tail together with the damaged-byte count that
 * the protocol updates. replay feeds a stream through it whole or cut at given positions. It
 * returns the commands handed on, the console log and the bytes left over. check_replays runs each
 * extraction_case under many cuttings and requires the same outcome each time. basic_wire and
 * extended_wire build the expected wire bytes without using the framing code.
 */
#include "station/link/channel_protocol.hpp"

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/tuple/tuple.hpp>
#include <gtest/gtest.h>

#include "console_capture.hpp"
#include "log/log_stream.hpp"
#include "station/link/commands.hpp"

namespace {

typedef std::vector<unsigned char> bytes;
typedef std::vector<std::string> lines;

// The log lines are compared word for word with the captured console; a line that begins "thrown:
// " is written by pending_driver or by a test when an exception reaches it.
const std::string invalid_basic =
    "channel_protocol<protocols::basic>::detect_command_data_size: invalid input";
// These two lines appear when an arrival leaves a frame incomplete, so how often they appear
// depends on the cutting; damage_lines removes them before logs from different cuttings are
// compared.
const std::string basic_failed = "Extract command failed";
const std::string extended_basic_failed = "basic command extract failed";
const std::string thrown_crc =
    "thrown: channel_protocol<protocols::extended>::extract_command: invalid input: crc check failed";
const std::string thrown_etx =
    "thrown: channel_protocol<protocols::extended>::extract_command: invalid input: missing ETX";
const std::string cut_short =
    "channel_protocol<protocols::extended>::extract_command: invalid input: frame cut short";
// The same message is expected both as thrown and, in the handler-failure cases, logged directly
// by the protocol, so both forms are built from cut_short.
const std::string thrown_cut_short = "thrown: " + cut_short;
const std::string thrown_handler = "thrown: handler failed";

enum class kind { basic, extended };

// Each call builds a fresh instance, so no case inherits state from an earlier one.
boost::shared_ptr<si::channel_protocol_interface> make_protocol(kind k)
{
    if (k == kind::basic)
        return boost::shared_ptr<si::channel_protocol_interface>(new si::basic_protocol);
    return boost::shared_ptr<si::channel_protocol_interface>(new si::extended_protocol);
}

const char* name_of(kind k) { return k == kind::basic ? "basic" : "extended"; }

// One command as the framing reported it.
struct received
{
    // The command code as the handler received it.
    unsigned char code;
    // A copy of the handed bytes, taken while the array is still alive.
    bytes data;
    // True for a raw byte outside any frame (ACK or NAK); false for a frame.
    bool fixed;
    // Whether the handler got a non-null array; a raw byte comes without one, while a frame has an
    // array even when it holds no data.
    bool has_array;

    bool operator==(const received& other) const
    {
        // All four fields count, so a frame with empty data never equals a raw byte of the same
        // code.
        return code == other.code && data == other.data && fixed == other.fixed &&
               has_array == other.has_array;
    }
};

std::ostream& operator<<(std::ostream& out, const received& r)
{
    // Lets gtest print a mismatch in hex; the stream is switched back to decimal at the end so
    // later output is not affected.
    out << (r.fixed ? "raw " : "frame ") << std::hex << unsigned(r.code) << " {";
    for (unsigned char b : r.data)
        out << ' ' << unsigned(b);
    return out << " }" << (r.has_array ? "" : " no array") << std::dec;
}

typedef std::vector<received> commands;

// raw and frame build the two shapes the framing reports; frame(0x31, {}) still has_array, which
// the "frame without data" cases rely on.
received raw(unsigned char code) { return received{code, bytes(), true, false}; }
received frame(unsigned char code, const bytes& data) { return received{code, data, false, true}; }

bytes join(std::initializer_list<bytes> parts)
{
    // Parts are appended in the order given, so join({a, b}) is a's bytes followed by b's.
    bytes all;
    for (const bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Wire forms built independently of the code under test (but for the CRC,
// which has its own worked values below).
bytes basic_wire(unsigned char code, const bytes& data)
{
    // Only data bytes are escaped, never the code: each data byte below 0x20, DLE itself included,
    // gets a DLE (0x10) in front, and no CRC is added. Example: code 0x31 with data {0x03} gives
    // 02 31 10 03 03.
    bytes wire{0x02, code};
    for (unsigned char b : data)
    {
        if (b < 0x20)
            wire.push_back(0x10);
        wire.push_back(b);
    }
    wire.push_back(0x03);
    return wire;
}

// The length byte is the data size cast to one byte, so this builder is only used with at most 255
// data bytes. Data bytes are not escaped.
bytes extended_wire(unsigned char code, const bytes& data)
{
    bytes wire{0x02, code, static_cast<unsigned char>(data.size())};
    wire.insert(wire.end(), data.begin(), data.end());
    // The CRC covers the code, the length and the data, i.e. everything after the STX. Example: F0
    // 01 4D gives 0x6D0A, so the wire is 02 F0 01 4D 6D 0A 03.
    const unsigned short crc = si::extended_protocol::compute_crc(
        static_cast<unsigned>(wire.size() - 1), wire.data() + 1);
    // The CRC's high byte goes first, then the low byte, then the ETX.
    wire.push_back(static_cast<unsigned char>(crc >> 8));
    wire.push_back(static_cast<unsigned char>(crc & 0xFF));
    wire.push_back(0x03);
    return wire;
}

lines split_lines(const std::string& text)
{
    lines result;
    std::istringstream in(text);
    std::string line;
    // getline drops the final newline, so text ending in a newline yields no empty last line, and
    // an empty console yields no lines at all.
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

// The lines that tell of damage; the incomplete-frame lines come once per
// arrival and so depend on how the bytes were cut.
lines damage_lines(const lines& all)
{
    // Every other line is kept in order, so damage logged twice shows as two entries.
    lines result;
    for (const std::string& line : all)
        if (line != basic_failed && line != extended_basic_failed)
            result.push_back(line);
    return result;
}

struct replay_result
{
    // Every command the handler saw, in the order it saw them.
    commands handed;
    // The captured console split into lines.
    lines log;
    // The pending bytes after the last arrival, compared with the stream's tail.
    bytes left;
};

// Which commands the handler throws on, once each has been noted as handed on
// (the extended protocol lets every failure through).
enum class handler_fails { never, on_first, on_every, on_extended };

// Mimics a channel: appends each arrival to the pending bytes (an array of
// exactly their length, so a read past them shows under a sanitizer), calls
// extract_command while it returns true and keeps the unconsumed tail and
// the count of damaged bytes. An exception is logged, its tail kept, and
// extraction goes on.
class pending_driver
{
public:
    // fails decides when the handler throws; by default it never does.
    explicit pending_driver(kind k, handler_fails fails = handler_fails::never)
        : protocol(make_protocol(k)), fails(fails)
    {
    }

    void arrive(const unsigned char* data, std::size_t count)
    {
        // The old pending bytes are copied in front of the new ones so stream order is preserved
        // across arrivals.
        std::unique_ptr<unsigned char[]> grown(new unsigned char[pending_size + count]);
        std::copy(pending.get(), pending.get() + pending_size, grown.get());
        std::copy(data, data + count, grown.get() + pending_size);
        pending.swap(grown);
        pending_size += count;

        // extract_command advances cursor and shrinks size in place; after the loop they describe
        // exactly the unconsumed tail that keep_tail saves.
        const unsigned char* cursor = pending.get();
        unsigned size = static_cast<unsigned>(pending_size);
        extract(size, cursor);
        keep_tail(cursor, size);
    }

    // What the channel does once the line has gone quiet.
    void give_up()
    {
        // give_up_frame is expected to either throw invalid_argument after consuming just the
        // leading STX, or consume everything without throwing; the EXPECTs check both outcomes.
        const unsigned char* cursor = pending.get();
        unsigned size = static_cast<unsigned>(pending_size);
        const unsigned size_before = size;
        try
        {
            // damaged is passed along, so the protocol can take into account the damage counted
            // during earlier arrivals.
            protocol->give_up_frame(size, cursor, damaged);
            EXPECT_EQ(0u, size) << "gives up only by throwing";
        }
        catch (const std::invalid_argument& e)
        {
            app_log << "thrown: " << e.what() << std::endl;
            EXPECT_EQ(size_before - 1, size) << "consumes the STX";
        }
        // Bytes behind a given-up STX can hold complete commands. Example: for 02 D3 FF followed
        // by two basic records, dropping the STX lets this extraction hand on both records.
        extract(size, cursor);
        keep_tail(cursor, size);
    }

    // Accessors used by replay and the tests to read what is still pending.
    std::size_t pending_bytes() const { return pending_size; }
    const unsigned char* pending_data() const { return pending.get(); }

    // A command is recorded before the handler may throw on it, so this includes the failed ones.
    commands handed;

private:
    // Loops until extract_command returns false. A true result must add to handed and consume
    // bytes; a false result must add nothing.
    void extract(unsigned& size, const unsigned char*& cursor)
    {
        for (;;)
        {
            const std::size_t handed_before = handed.size();
            const unsigned size_before = size;
            // The protocol's damage count must never exceed the bytes it still refers to.
            EXPECT_LE(damaged, size) << "damage lies within the pending bytes";
            try
            {
                // One call may hand on several commands; the third case of
                // one_command_a_call_where_order_matters hands a NAK and a frame in one call.
                const bool more = protocol->extract_command(size, cursor, handler(), damaged);
                EXPECT_EQ(more, handed.size() > handed_before) << "result tells whether it handed on";
                if (!more)
                    break;
                EXPECT_LT(size, size_before) << "a command handed on consumes bytes";
            }
            catch (const std::exception& e)
            {
                app_log << "thrown: " << e.what() << std::endl;
                // An exception that consumed nothing would make the loop spin forever on the same
                // bytes, so this is reported as a failure and the loop stops.
                if (size >= size_before)
                {
                    ADD_FAILURE() << "an exception consumed nothing";
                    break;
                }
            }
        }
    }

    // The returned lambda captures this, so it records into handed and reads fails on each call.
    si::command_handler handler()
    {
        return [this](unsigned char code, unsigned length, boost::shared_array<unsigned char> data,
                      bool fixed) {
            handed.push_back(received{code, data ? bytes(data.get(), data.get() + length) : bytes(),
                                      fixed, bool(data)});
            // Raw bytes arrive without an array and must then report length 0.
            if (!data)
            {
                EXPECT_EQ(0u, length);
            }
            // A frame code of 0x80 or above counts as extended, except 0xC4, which the cases treat
            // as a basic code.
            const bool extended = !fixed && code >= 0x80 && code != 0xC4;
            // on_first throws only when the command just recorded is the first one this driver has
            // ever handed on, counting across arrivals.
            if (fails == handler_fails::on_every || (fails == handler_fails::on_first && handed.size() == 1) ||
                (fails == handler_fails::on_extended && extended))
                throw std::runtime_error("handler failed");
        };
    }

    void keep_tail(const unsigned char* cursor, unsigned size)
    {
        // The tail is copied before the swap because cursor points into the array being replaced.
        // The swap then frees the old bytes when tail goes out of scope. With size 0 this leaves
        // an empty array.
        std::unique_ptr<unsigned char[]> tail(new unsigned char[size]);
        std::copy(cursor, cursor + size, tail.get());
        pending.swap(tail);
        pending_size = size;
    }

    // A fresh protocol per driver, so no state carries over between replays.
    boost::shared_ptr<si::channel_protocol_interface> protocol;
    std::unique_ptr<unsigned char[]> pending;
    std::size_t pending_size = 0;
    // Carried across arrivals and give_up calls, like the pending bytes it describes.
    unsigned damaged = 0;
    handler_fails fails;
};

// cuts are ascending absolute positions in the stream. Each arrival runs from the previous cut to
// this one, and a last arrival takes the rest. Example: cuts {3, 7} on 10 bytes give arrivals of
// 3, 4 and 3.
replay_result replay(kind k, const bytes& stream, const std::vector<std::size_t>& cuts,
                     handler_fails fails = handler_fails::never)
{
    // The capture is active for the whole replay and is read in the return statement, before its
    // destructor gives the console back.
    console_capture console;
    pending_driver driver(k, fails);
    std::size_t from = 0;
    for (std::size_t cut : cuts)
    {
        driver.arrive(stream.data() + from, cut - from);
        from = cut;
    }
    // This runs even when the rest is empty, so an empty stream still makes one extraction pass.
    driver.arrive(stream.data() + from, stream.size() - from);
    return replay_result{driver.handed, split_lines(console.text()),
                         bytes(driver.pending_data(), driver.pending_data() + driver.pending_bytes())};
}

// Example: chunk 10 and total 25 give cuts {10, 20}, i.e. arrivals of 10, 10 and 5; a total of at
// most chunk gives no cuts, which is the same as one whole arrival.
std::vector<std::size_t> chunks_of(std::size_t chunk, std::size_t total)
{
    std::vector<std::size_t> cuts;
    for (std::size_t at = chunk; at < total; at += chunk)
        cuts.push_back(at);
    return cuts;
}

struct extraction_case
{
    // The case label shown in the scoped trace.
    const char* what;
    kind protocol;
    bytes stream;
    commands expected;
    // The number of bytes expected to stay pending; they must be the last `left` bytes of the
    // stream.
    std::size_t left;
    // Checked exactly only for the whole arrival; cut replays compare only the damage lines.
    lines log; // when the stream arrives whole
    // Left as never unless a case sets it; only the handler-failure cases of extended_extraction
    // do.
    handler_fails fails = handler_fails::never;
};

// Whole, then in chunks of 1 and 10, then cut in two at every position: the
// same commands and the same tail each time, and the damage logged once.
void check_replays(const extraction_case& c)
{
    SCOPED_TRACE(std::string(name_of(c.protocol)) + ": " + c.what);
    const replay_result whole = replay(c.protocol, c.stream, {}, c.fails);
    EXPECT_EQ(c.expected, whole.handed);
    EXPECT_EQ(c.left, whole.left.size());
    EXPECT_EQ(c.log, whole.log);
    // std::min keeps the iterator inside the stream even if a case gives a left larger than its
    // stream.
    const bytes tail(c.stream.end() - std::min(c.left, c.stream.size()), c.stream.end());
    EXPECT_EQ(tail, whole.left);

    std::vector<std::vector<std::size_t>> cuttings{chunks_of(1, c.stream.size()),
                                                   chunks_of(10, c.stream.size())};
    // Every split point gets its own two-arrival replay, so a stream of n bytes adds n - 1 replays
    // to the two chunked ones.
    for (std::size_t at = 1; at < c.stream.size(); ++at)
        cuttings.push_back({at});
    for (const std::vector<std::size_t>& cuts : cuttings)
    {
        SCOPED_TRACE(std::to_string(cuts.size() + 1) + " arrivals, first cut at " +
                     std::to_string(cuts.empty() ? c.stream.size() : cuts.front()));
        const replay_result pieces = replay(c.protocol, c.stream, cuts, c.fails);
        EXPECT_EQ(c.expected, pieces.handed);
        EXPECT_EQ(tail, pieces.left);
        // Arrival counts differ between cuttings, so only the lines about damage must match the
        // whole run.
        EXPECT_EQ(damage_lines(c.log), damage_lines(pieces.log));
    }
}

const bytes removed_data{0x00, 0x01, 0x00, 0x00, 0x30, 0x39}; // station 1, card 12345
// Thirteen data bytes: the length an extended punch record carries in these cases.
const bytes punch_data{0x00, 0x2A, 0x00, 0x00, 0x02, 0x01, 0xFF, 0x01, 0x2C, 0x80, 0x00, 0x01, 0x00};
// Six of these bytes are below 0x20, so basic_wire escapes them and the record takes 20 bytes on
// the wire.
const bytes basic_punch_data{0x3F, 0x07, 0x01, 0x00, 0x02, 0x00, 0x01, 0x2C, 0x80, 0xAB, 0xCD};

TEST(channel_protocol, basic_extraction)
{
    // 255 bytes is the longest frame these cases expect to pass; the case with 256 expects it
    // dropped with invalid_basic logged.
    const bytes long_data(255, 'A');
    // Cases with a nonzero left expect an unfinished frame kept intact. Example: in "two frames,
    // the second incomplete", the first frame is handed on and 02 31 stays pending. A case with an
    // invalid byte expects the frame dropped and its damage logged once.
    const extraction_case cases[] = {
        {"ACK then a frame", kind::basic, {0x06, 0x02, 0x31, 0x41, 0x03},
         {raw(0x06), frame(0x31, {0x41})}, 0, {}},
        {"raw ACK and NAK", kind::basic, {0x15, 0x06}, {raw(0x15), raw(0x06)}, 0, {}},
        {"escaped ETX is data", kind::basic, {0x02, 0x31, 0x10, 0x03, 0x03}, {frame(0x31, {0x03})}, 0, {}},
        {"escaped DLE and control bytes", kind::basic, {0x02, 0x53, 0x10, 0x10, 0x10, 0x02, 0x10, 0x15, 0x20, 0x03},
         {frame(0x53, {0x10, 0x02, 0x15, 0x20})}, 0, {}},
        {"frame without data", kind::basic, {0x02, 0x31, 0x03}, {frame(0x31, {})}, 0, {}},
        {"0xC4 is a basic code", kind::basic, {0x02, 0xC4, 0x41, 0x03}, {frame(0xC4, {0x41})}, 0, {}},
        {"punch record with escapes", kind::basic, basic_wire(0x53, basic_punch_data),
         {frame(0x53, basic_punch_data)}, 0, {}},
        {"frame without its ETX yet waits", kind::basic, {0x02, 0x31, 0x41}, {}, 3, {basic_failed}},
        {"STX alone waits", kind::basic, {0x02}, {}, 1, {basic_failed}},
        {"DLE at the end waits for the byte it escapes", kind::basic, {0x02, 0x31, 0x10}, {}, 3, {basic_failed}},
        {"invalid byte drops the frame", kind::basic, {0x02, 0x31, 0x01, 0x41, 0x03}, {}, 0,
         {invalid_basic, basic_failed}},
        {"noise is dropped", kind::basic, {0x55, 0x55, 0x55}, {}, 0, {}},
        {"noise before a frame", kind::basic, {0x55, 0xFF, 0x03, 0x02, 0x46, 0x49, 0x03},
         {frame(0x46, {0x49})}, 0, {}},
        {"cut-off frame followed by the next", kind::basic, {0x02, 0x41, 0x02, 0x46, 0x49, 0x03},
         {frame(0x46, {0x49})}, 0, {invalid_basic}},
        {"STX STX leads a frame", kind::basic, {0x02, 0x02, 0x31, 0x41, 0x03}, {frame(0x31, {0x41})}, 0, {}},
        {"NAK between two frames keeps its place", kind::basic,
         {0x02, 0x31, 0x41, 0x03, 0x15, 0x02, 0x31, 0x42, 0x03},
         {frame(0x31, {0x41}), raw(0x15), frame(0x31, {0x42})}, 0, {}},
        {"NAK that cuts a frame short", kind::basic, {0x02, 0x31, 0x41, 0x15}, {raw(0x15)}, 0,
         {invalid_basic, basic_failed}},
        {"two frames, the second incomplete", kind::basic, {0x02, 0x31, 0x41, 0x03, 0x02, 0x31},
         {frame(0x31, {0x41})}, 2, {basic_failed}},
        // Its data hold 02 01 FF: read as a basic frame that breaks at once.
        {"extended frame is passed over", kind::basic,
         join({extended_wire(0xD3, punch_data), basic_wire(0x46, {0x49})}), {frame(0x46, {0x49})}, 0,
         {invalid_basic}},
        {"longest frame", kind::basic, basic_wire(0x31, long_data), {frame(0x31, long_data)}, 0, {}},
        {"frame longer than any is dropped", kind::basic,
         join({basic_wire(0x31, bytes(256, 'A')), basic_wire(0x46, {0x49})}), {frame(0x46, {0x49})}, 0,
         {invalid_basic}},
        {"noise like a long extended frame's head", kind::basic,
         join({{0x02, 0xD3, 0xFF}, basic_wire(0x53, basic_punch_data), {0x15}, basic_wire(0x53, basic_punch_data)}),
         {frame(0x53, basic_punch_data), raw(0x15), frame(0x53, basic_punch_data)}, 0, {}},
    };
    // Every case is checked under all the cuttings check_replays makes.
    for (const extraction_case& c : cases)
        check_replays(c);
}

TEST(channel_protocol, extended_extraction)
{
    // The removed frame carries 6 data bytes and the punch frame 13, as wire bytes complete with
    // CRC and ETX.
    const bytes removed = extended_wire(0xE7, removed_data);
    const bytes punch = extended_wire(0xD3, punch_data);
    // Read afresh after its STX has gone, these data begin nothing.
    const bytes quiet_data{0x00, 0x2A, 0x00, 0x00, 0x30, 0x39, 0xFF, 0x01, 0x2C, 0x80, 0x00, 0x01, 0x00};
    // A valid frame from which the damaged variants below are made. Its data hold nothing that
    // could start a frame, so losing it to damage hands on nothing else.
    const bytes quiet = extended_wire(0xD3, quiet_data);
    bytes bad_crc = quiet;
    // Flips the lowest bit of the CRC's low byte, the byte just before the ETX.
    bad_crc[bad_crc.size() - 2] ^= 0x01;
    bytes no_etx = quiet;
    // The ETX is replaced by 0x04.
    no_etx.back() = 0x04;
    // The data of this record read as a basic frame: 02 31 41 03.
    const bytes hiding{0x00, 0x2A, 0x02, 0x31, 0x41, 0x03, 0x22, 0x01, 0x2C, 0x80, 0x00, 0x01, 0x00};
    // Intact, this frame must be handed on whole, with the basic frame hidden in its data left
    // alone.
    const bytes hiding_frame = extended_wire(0xD3, hiding);
    // A false length that covers the frames behind it.
    bytes damaged_length = removed;
    // The length becomes 0x1A, 26 bytes instead of 6, so the frame claims the frames behind it;
    // the case expects only this frame lost.
    damaged_length[2] = 0x1A;
    const bytes other_punch_data{0x00, 0x2A, 0x00, 0x01, 0x02, 0x03, 0xFF, 0x01, 0x2D, 0x00, 0x00, 0x01, 0x01};
    // Differs from punch_data in several bytes, so its frame can be told apart from punch in the
    // expected list.
    const bytes other_punch = extended_wire(0xD3, other_punch_data);
    // A block answer: station code, block number and 128 bytes of card
    // memory that hold NAK and ACK, as two in three of them do.
    bytes block_data{0x00, 0x2A, 0x01};
    // Data bytes 17 and 90 are NAK and byte 40 is ACK; the rest run from 0x20 up to 0x6F, so none
    // is a control byte.
    for (unsigned i = 0; i < 128; ++i)
        block_data.push_back(static_cast<unsigned char>(i == 17 || i == 90 ? 0x15 : i == 40 ? 0x06 : 0x20 + i % 0x50));
    const bytes block = extended_wire(0xEF, block_data);
    bytes block_bad_crc = block;
    // Flips bit 6 of the CRC's low byte.
    block_bad_crc[block_bad_crc.size() - 2] ^= 0x40;
    bytes block_no_etx = block;
    // The ETX is replaced by a NAK, which must not be handed on as the station's.
    block_no_etx.back() = 0x15;
    // Data that read as a basic frame and an ACK once the STX has gone.
    bytes hiding_ack = hiding;
    // Index 6 follows the hidden 02 31 41 03, so the damaged frame's data also hold an ACK right
    // behind that basic frame.
    hiding_ack[6] = 0x06;
    bytes hiding_ack_bad_crc = extended_wire(0xD3, hiding_ack);
    // Flips the lowest bit of the CRC's high byte, three bytes from the end.
    hiding_ack_bad_crc[hiding_ack_bad_crc.size() - 3] ^= 0x01;
    // Noise that reads as the head of a frame of 255 data bytes.
    const bytes long_head{0x02, 0xD3, 0xFF};
    // Five punch records whose last data byte is 0 to 4, with odd ones led by a 0xFF, chained
    // behind long_head in one case.
    bytes records;
    commands record_frames;
    for (unsigned char i = 0; i < 5; ++i)
    {
        bytes data = punch_data;
        data.back() = i;
        const bytes wire = join({i % 2 ? bytes{0xFF} : bytes{}, extended_wire(0xD3, data)});
        records.insert(records.end(), wire.begin(), wire.end());
        record_frames.push_back(frame(0xD3, data));
    }
    // The same nine bytes as the first extended case; here they follow a three-byte head with a
    // large length.
    const bytes startup_answer{0x02, 0xF0, 0x03, 0x00, 0x2A, 0x4D, 0x0D, 0xEB, 0x03};
    const bytes basic_record = basic_wire(0x53, basic_punch_data);
    // Two identical basic records back to back.
    const bytes basic_records = join({basic_record, basic_record});
    // A basic frame between noise like a long frame's head and the record
    // that shows it up, then one whose DLE would take in the record's STX.
    const bytes frame_then_dle =
        join({long_head, basic_wire(0x46, {0x49}), {0x02, 0x31, 0x10}, punch, basic_wire(0x46, {0x4F})});
    // A punch record whose LEN of 0x0D came as 0xB6: the head of a long frame.
    bytes long_length = punch;
    // 0xB6 announces 182 data bytes, far more than the stream behind it holds.
    long_length[2] = 0xB6;

    // Each extended case lists the commands expected in order. Where the case names noise like a
    // long frame's head, the expected log holds one cut-short line, written once the record behind
    // it shows up the noise.
    const extraction_case cases[] = {
        {"startup answer", kind::extended, {0x02, 0xF0, 0x03, 0x00, 0x2A, 0x4D, 0x0D, 0xEB, 0x03},
         {frame(0xF0, {0x00, 0x2A, 0x4D})}, 0, {}},
        {"frame as the system writes it", kind::extended, {0xFF, 0x02, 0x02, 0xF0, 0x01, 0x4D, 0x6D, 0x0A, 0x03},
         {frame(0xF0, {0x4D})}, 0, {}},
        {"lead byte before the frame", kind::extended, join({{0xFF}, extended_wire(0xE5, removed_data)}),
         {frame(0xE5, removed_data)}, 0, {}},
        {"frame without data", kind::extended, {0x02, 0xB1, 0x00, 0xB1, 0x00, 0x03}, {frame(0xB1, {})}, 0, {}},
        {"STX alone waits", kind::extended, {0x02}, {}, 1, {}},
        {"STX and code wait", kind::extended, {0x02, 0xE7}, {}, 2, {}},
        {"frame short of its length waits", kind::extended, bytes(removed.begin(), removed.end() - 1), {},
         removed.size() - 1, {}},
        {"frame then ACK", kind::extended, join({removed, {0x06}}), {frame(0xE7, removed_data), raw(0x06)}, 0, {}},
        {"NAK between two frames keeps its place", kind::extended, join({removed, {0x15}, punch}),
         {frame(0xE7, removed_data), raw(0x15), frame(0xD3, punch_data)}, 0, {}},
        {"wrong CRC costs the frame", kind::extended, join({bad_crc, removed}), {frame(0xE7, removed_data)}, 0,
         {thrown_crc}},
        {"missing ETX costs the frame", kind::extended, join({no_etx, removed}), {frame(0xE7, removed_data)}, 0,
         {thrown_etx}},
        {"damaged length costs only its frame", kind::extended, join({damaged_length, punch, removed, other_punch}),
         {frame(0xD3, punch_data), frame(0xE7, removed_data), frame(0xD3, other_punch_data)}, 0,
         {thrown_cut_short}},
        {"damaged block answer hands on no raw byte of its own", kind::extended, join({block_bad_crc, block}),
         {frame(0xEF, block_data)}, 0, {thrown_crc}},
        {"block answer without ETX hands on no raw byte of its own", kind::extended, join({block_no_etx, block}),
         {frame(0xEF, block_data)}, 0, {thrown_etx}},
        {"frame inside a damaged one is cut, an ACK behind it is not", kind::extended,
         join({hiding_ack_bad_crc, removed}), {frame(0x31, {0x41}), frame(0xE7, removed_data)}, 0, {thrown_crc}},
        {"NAK right behind a damaged frame is the station's", kind::extended, join({bad_crc, {0x15}, removed}),
         {raw(0x15), frame(0xE7, removed_data)}, 0, {thrown_crc}},
        {"noise like a long frame's head does not hold records back", kind::extended, join({long_head, records}),
         record_frames, 0, {thrown_cut_short}},
        {"noise like a long frame's head does not hold the startup answer back", kind::extended,
         join({{0x02, 0xE5, 0xF0}, startup_answer}), {frame(0xF0, {0x00, 0x2A, 0x4D})}, 0, {thrown_cut_short}},
        {"basic frames behind noise like a long frame's head wait", kind::extended, join({long_head, basic_records}),
         {}, long_head.size() + basic_records.size(), {}},
        {"basic record between noise like a long frame's head and the record that shows it up", kind::extended,
         join({long_head, basic_record, {0x15}, punch, {0x15}}),
         {frame(0x53, basic_punch_data), frame(0xD3, punch_data), raw(0x15)}, 0, {thrown_cut_short}},
        {"basic record behind a record whose length came too long", kind::extended,
         join({long_length, basic_record, other_punch}),
         {frame(0x53, basic_punch_data), frame(0xD3, other_punch_data)}, 0, {invalid_basic, thrown_cut_short}},
        {"second head like a long frame's among the bytes a record shows up", kind::extended,
         join({long_head, basic_record, {0x02, 0xD3, 0x80}, basic_wire(0x46, {0x49}), {0x06}, punch}),
         {frame(0x53, basic_punch_data), frame(0x46, {0x49}), frame(0xD3, punch_data)}, 0, {thrown_cut_short}},
        {"damaged frame among the bytes a record shows up", kind::extended,
         join({long_head, hiding_ack_bad_crc, basic_record, punch}),
         {frame(0x31, {0x41}), frame(0x53, basic_punch_data), frame(0xD3, punch_data)}, 0, {thrown_cut_short}},
        {"basic frame open where the record that shows up the noise begins", kind::extended,
         join({long_head, {0x02, 0x31, 0x41}, punch, basic_wire(0x46, {0x49})}),
         {frame(0xD3, punch_data), frame(0x46, {0x49})}, 0, {thrown_cut_short}},
        // The DLE would make the record's STX a data byte of that frame.
        {"basic frame that would take in the record that shows up the noise", kind::extended,
         join({long_head, {0x02, 0x31, 0x10}, punch, basic_wire(0x46, {0x49})}),
         {frame(0xD3, punch_data), frame(0x46, {0x49})}, 0, {thrown_cut_short}},
        // The handler's failure goes on, so the noise is only logged.
        {"handler failing on a basic frame among the bytes a record shows up", kind::extended,
         frame_then_dle, {frame(0x46, {0x49}), frame(0xD3, punch_data), frame(0x46, {0x4F})}, 0,
         {cut_short, thrown_handler}, handler_fails::on_first},
        {"handler failing on the record that shows up the noise", kind::extended,
         frame_then_dle, {frame(0x46, {0x49}), frame(0xD3, punch_data), frame(0x46, {0x4F})}, 0,
         {thrown_cut_short, thrown_handler}, handler_fails::on_extended},
        // Of the failures among the bytes a record shows up, the first goes on.
        {"handler failing on every command around noise like a long frame's head", kind::extended,
         join({long_head, basic_wire(0x46, {0x49}), basic_record, {0x02, 0x31, 0x10}, punch,
               basic_wire(0x46, {0x4F})}),
         {frame(0x46, {0x49}), frame(0x53, basic_punch_data), frame(0xD3, punch_data), frame(0x46, {0x4F})}, 0,
         {cut_short, thrown_handler, thrown_handler, thrown_handler}, handler_fails::on_every},
        {"STX STX leads a frame", kind::extended, join({{0x02}, removed}), {frame(0xE7, removed_data)}, 0, {}},
        {"basic, extended and basic punch records", kind::extended,
         join({basic_wire(0x53, basic_punch_data), punch, basic_wire(0x53, basic_punch_data)}),
         {frame(0x53, basic_punch_data), frame(0xD3, punch_data), frame(0x53, basic_punch_data)}, 0, {}},
        {"extended frame between basic ones", kind::extended,
         join({basic_wire(0x46, {0x49}), removed, basic_wire(0x46, {0x4F})}),
         {frame(0x46, {0x49}), frame(0xE7, removed_data), frame(0x46, {0x4F})}, 0, {}},
        {"data that read as a basic frame", kind::extended, hiding_frame, {frame(0xD3, hiding)}, 0, {}},
        {"data that read as a basic frame, behind a basic frame", kind::extended,
         join({basic_wire(0x46, {0x49}), hiding_frame}), {frame(0x46, {0x49}), frame(0xD3, hiding)}, 0, {}},
        {"basic frame then ACK", kind::extended, {0x02, 0x31, 0x41, 0x03, 0x06}, {frame(0x31, {0x41}), raw(0x06)},
         0, {}},
        {"incomplete basic frame waits", kind::extended, {0x02, 0x31, 0x41}, {}, 3, {extended_basic_failed}},
        {"cut-off basic frame followed by the next", kind::extended, {0x02, 0x41, 0x02, 0x46, 0x49, 0x03},
         {frame(0x46, {0x49})}, 0, {invalid_basic}},
        {"cut-off basic frame followed by an extended one", kind::extended, join({{0x02, 0x41}, removed}),
         {frame(0xE7, removed_data)}, 0, {invalid_basic, extended_basic_failed}},
        {"noise is dropped", kind::extended, {0x55, 0xFF, 0x03, 0x10}, {}, 0, {}},
    };
    // As for the basic cases, each one is replayed under every cutting.
    for (const extraction_case& c : cases)
        check_replays(c);
}

// Once the line has gone quiet the channel gives up the incomplete frame
// pending: its STX goes, what stands behind is cut, and raw bytes among its
// bytes at hand are not the station's.
TEST(channel_protocol, incomplete_frame_given_up)
{
    // what, protocol, stream, commands expected after the give-up, and the exact log.
    struct give_up_case
    {
        const char* what;
        kind protocol;
        bytes stream;
        commands expected;
        lines log;
    };
    // Written by give_up when give_up_frame throws, one line per given-up STX.
    const std::string basic_given_up =
        "thrown: channel_protocol<protocols::basic>::extract_command: invalid input: incomplete frame";
    const std::string extended_given_up =
        "thrown: channel_protocol<protocols::extended>::extract_command: invalid input: incomplete frame";
    const bytes basic_record = basic_wire(0x53, basic_punch_data);
    // Example: with a second head inside the given-up bytes, two rounds are needed, and two
    // given-up lines are logged.
    const give_up_case cases[] = {
        {"basic records behind noise like a long frame's head", kind::extended,
         join({{0x02, 0xD3, 0xFF}, basic_record, basic_record}),
         {frame(0x53, basic_punch_data), frame(0x53, basic_punch_data)}, {extended_given_up}},
        {"a NAK among the bytes of a given-up head is part of them", kind::extended,
         join({{0x02, 0xD3, 0xFF}, basic_record, {0x15}, basic_record}),
         {frame(0x53, basic_punch_data), frame(0x53, basic_punch_data)}, {extended_given_up}},
        {"a second head among the bytes of a given-up head is given up in turn", kind::extended,
         join({{0x02, 0xD3, 0xFF}, basic_record, {0x02, 0xD3, 0x80, 0x06}, basic_record}),
         {frame(0x53, basic_punch_data), frame(0x53, basic_punch_data)}, {extended_given_up, extended_given_up}},
        {"raw bytes inside an incomplete extended frame", kind::extended, {0x02, 0xE7, 0x06, 0x00, 0x15, 0x06}, {},
         {extended_given_up}},
        {"STX and code alone", kind::extended, {0x02, 0xE7}, {}, {extended_given_up}},
        {"escaped raw byte of an incomplete basic frame, extended protocol", kind::extended,
         {0x02, 0x31, 0x41, 0x10, 0x15}, {}, {extended_basic_failed, extended_given_up}},
        {"escaped raw byte of an incomplete basic frame", kind::basic, {0x02, 0x31, 0x41, 0x10, 0x06}, {},
         {basic_failed, basic_given_up}},
        {"nothing pending", kind::basic, {}, {}, {}},
    };
    for (const give_up_case& c : cases)
    {
        SCOPED_TRACE(std::string(name_of(c.protocol)) + ": " + c.what);
        console_capture console;
        pending_driver driver(c.protocol);
        driver.arrive(c.stream.data(), c.stream.size());
        // Before any give-up even records behind a held-back head must be waiting, so whatever is
        // handed later comes from give_up alone.
        EXPECT_TRUE(driver.handed.empty()) << "nothing was complete";
        // As the channel does: the line stays quiet, so what is left pending is given up in turn.
        for (int round = 0; round == 0 || (driver.pending_bytes() > 0 && round < 5); ++round)
            driver.give_up();
        // Every given-up case must leave nothing pending, and the log must match exactly, since
        // there is a single arrival.
        EXPECT_EQ(c.expected, driver.handed);
        EXPECT_EQ(0u, driver.pending_bytes());
        EXPECT_EQ(c.log, split_lines(console.text()));
    }
}

// The bytes consumed and the result of each single call.
TEST(channel_protocol, one_command_a_call_where_order_matters)
{
    // left_after_each_call holds the remaining size after each call that returned true; handed
    // counts the commands over all calls.
    struct call_case
    {
        const char* what;
        kind protocol;
        bytes stream;
        std::vector<std::size_t> left_after_each_call;
        unsigned handed;
    };
    const bytes removed = extended_wire(0xE7, removed_data);
    // The third case shows one call handing on two commands: after the first frame, a single call
    // takes the NAK and the second frame.
    const call_case cases[] = {
        {"basic: ACK, then the frame", kind::basic, {0x06, 0x02, 0x31, 0x41, 0x03}, {4, 0}, 2},
        {"extended: the frame, then ACK", kind::extended, join({removed, {0x06}}), {1, 0}, 2},
        {"extended: frame, then NAK and frame", kind::extended, join({removed, {0x15}, removed}),
         {removed.size() + 1, 0}, 3},
    };
    for (const call_case& c : cases)
    {
        SCOPED_TRACE(c.what);
        boost::shared_ptr<si::channel_protocol_interface> protocol = make_protocol(c.protocol);
        unsigned size = static_cast<unsigned>(c.stream.size());
        const unsigned char* cursor = c.stream.data();
        unsigned handed = 0;
        // Counts commands without keeping them; only the number of calls to it matters here.
        const si::command_handler count = [&handed](unsigned char, unsigned, boost::shared_array<unsigned char>,
                                                    bool) { ++handed; };
        std::vector<std::size_t> left;
        while (protocol->extract_command(size, cursor, count))
        {
            left.push_back(size);
            // Consumption is always from the front, so the cursor must sit exactly size bytes
            // before the end.
            EXPECT_EQ(c.stream.data() + c.stream.size() - size, cursor);
        }
        EXPECT_EQ(c.left_after_each_call, left);
        EXPECT_EQ(c.handed, handed);
    }
}

TEST(channel_protocol, basic_frames_scan_on_its_own)
{
    // Leading noise, two complete basic frames, and an unfinished 02 31 at the end.
    const bytes stream = join({{0x55}, basic_wire(0x46, {0x49}), basic_wire(0x31, {0x41}), {0x02, 0x31}});
    console_capture console;
    commands handed;
    const si::command_handler record = [&handed](unsigned char code, unsigned length,
                                                 boost::shared_array<unsigned char> data, bool fixed) {
        handed.push_back(frame(code, bytes(data.get(), data.get() + length)));
        EXPECT_FALSE(fixed);
    };
    unsigned size = static_cast<unsigned>(stream.size());
    const unsigned char* cursor = stream.data();
    // One call hands on both frames, skips the noise and stops in front of the unfinished frame,
    // returning true because it handed something.
    EXPECT_TRUE(si::basic_protocol::extract_basic_frames(size, cursor, record));
    EXPECT_EQ((commands{frame(0x46, {0x49}), frame(0x31, {0x41})}), handed);
    EXPECT_EQ(2u, size);
    EXPECT_EQ(stream.data() + stream.size() - 2, cursor);
    // With only the unfinished frame left, a second call hands nothing, returns false, leaves size
    // unchanged and logs nothing.
    EXPECT_FALSE(si::basic_protocol::extract_basic_frames(size, cursor, record));
    EXPECT_EQ(2u, size);
    EXPECT_EQ("", console.text());
}

// The basic protocol logs a failing handler and goes on; the extended one
// lets the exception through with the failed command consumed.
TEST(channel_protocol, handler_that_throws)
{
    struct throw_case
    {
        const char* what;
        kind protocol;
        bytes stream;
        commands after_the_failure;
        lines log;
    };
    // Each case's stream starts with the command the handler fails on.
    const bytes removed = extended_wire(0xE7, removed_data);
    const throw_case cases[] = {
        {"basic frame", kind::basic, join({basic_wire(0x31, {0x41}), basic_wire(0x46, {0x49})}),
         {frame(0x46, {0x49})}, {"handler failed"}},
        {"basic raw byte", kind::basic, join({{0x15}, basic_wire(0x46, {0x49})}), {frame(0x46, {0x49})},
         {"handler failed"}},
        {"extended frame", kind::extended, join({removed, basic_wire(0x46, {0x49})}), {frame(0x46, {0x49})},
         {"thrown: handler failed"}},
        {"extended raw byte", kind::extended, join({{0x15}, removed}), {frame(0xE7, removed_data)},
         {"thrown: handler failed"}},
        {"basic frame behind noise like a long frame's head", kind::extended,
         join({{0x02, 0xD3, 0xFF}, basic_wire(0x46, {0x49}), basic_wire(0x46, {0x4F}),
               extended_wire(0xD3, punch_data)}),
         {frame(0x46, {0x4F}), frame(0xD3, punch_data)}, {cut_short, "thrown: handler failed"}},
    };
    for (const throw_case& c : cases)
    {
        SCOPED_TRACE(c.what);
        console_capture console;
        boost::shared_ptr<si::channel_protocol_interface> protocol = make_protocol(c.protocol);
        commands handed;
        bool failed = false;
        // The first command makes the handler throw and is not recorded, so after_the_failure
        // holds only the commands that follow it.
        const si::command_handler handler = [&](unsigned char code, unsigned length,
                                                boost::shared_array<unsigned char> data, bool fixed) {
            if (!failed)
            {
                failed = true;
                throw std::runtime_error("handler failed");
            }
            handed.push_back(received{code, data ? bytes(data.get(), data.get() + length) : bytes(), fixed,
                                      bool(data)});
        };
        unsigned size = static_cast<unsigned>(c.stream.size());
        const unsigned char* cursor = c.stream.data();
        // The limit of ten calls ends the loop even if a call leaves bytes it can never consume;
        // normally it ends when size reaches 0.
        for (int call = 0; size > 0 && call < 10; ++call)
        {
            try
            {
                protocol->extract_command(size, cursor, handler);
            }
            catch (const std::runtime_error& e)
            {
                app_log << "thrown: " << e.what() << std::endl;
            }
        }
        EXPECT_EQ(c.after_the_failure, handed);
        EXPECT_EQ(0u, size);
        EXPECT_EQ(c.log, split_lines(console.text()));
    }
}

// A station at another speed sends nothing but noise for hours: the pending
// bytes stay within one frame, damage is logged once however the bytes
// arrive, and the frames behind the noise come through.
TEST(channel_protocol, noise_then_frames)
{
    // A fixed seed makes the noise, and so every outcome, the same on every run.
    std::mt19937 random(20240611);
    // 1 MiB of random bytes, far more than any frame.
    bytes noise(1 << 20);
    for (unsigned char& b : noise)
        b = static_cast<unsigned char>(random() & 0xFF);

    for (kind k : {kind::basic, kind::extended})
    {
        SCOPED_TRACE(name_of(k));
        commands valid;
        bytes frames;
        // Twenty valid frames follow the noise, told apart by their last data byte.
        for (unsigned char i = 0; i < 20; ++i)
        {
            bytes data = k == kind::basic ? basic_punch_data : punch_data;
            data.back() = i;
            const bytes wire = k == kind::basic ? basic_wire(0x53, data) : extended_wire(0xD3, data);
            frames.insert(frames.end(), wire.begin(), wire.end());
            valid.push_back(frame(k == kind::basic ? 0x53 : 0xD3, data));
        }
        const bytes stream = join({noise, frames});

        console_capture console;
        pending_driver driver(k);
        const std::size_t arrival = 256;
        for (std::size_t at = 0; at < stream.size(); at += arrival)
        {
            driver.arrive(stream.data() + at, std::min(arrival, stream.size() - at));
            // The bound is the size of the largest escaped basic frame: STX, code and ETX plus two
            // bytes for each of max_data_size data bytes.
            ASSERT_LE(driver.pending_bytes(), 3 + 2 * si::basic_protocol::max_data_size);
            if (driver.pending_bytes() > 0)
            {
                // Pending bytes kept after an arrival must begin with a frame's STX, so noise in
                // front of them has already been dropped.
                ASSERT_EQ(0x02, driver.pending_data()[0]) << "pending bytes begin a frame";
            }
        }
        EXPECT_EQ(0u, driver.pending_bytes());
        // Random noise can hold commands that happen to be valid, so only the last valid.size()
        // commands are compared.
        ASSERT_GE(driver.handed.size(), valid.size());
        EXPECT_EQ(valid, commands(driver.handed.end() - valid.size(), driver.handed.end()));
        const lines chunked_log = split_lines(console.text());
        console.clear();

        pending_driver whole(k);
        // The whole stream in one arrival must hand on the same commands as the 256-byte arrivals.
        whole.arrive(stream.data(), stream.size());
        EXPECT_EQ(whole.handed, driver.handed);
        const lines whole_log = split_lines(console.text());
        EXPECT_EQ(damage_lines(whole_log), damage_lines(chunked_log));
        // A log without damage would mean the noise was never read as frames, and the damage check
        // above would prove nothing.
        EXPECT_FALSE(damage_lines(whole_log).empty()) << "the noise holds damaged frames";
    }
}

// A command with any code, data and fixedness, so that write_command can be given codes no real
// command has; it accepts any parameters it reads.
struct test_command : si::command_interface
{
    test_command(unsigned char code, bytes data, bool fixed = false) : code(code), data(data), fixed(fixed) {}
    unsigned char command_id() override { return code; }
    // Hands out a fresh array of exactly the data's length, together with that length.
    void write_parameters(unsigned& size, boost::shared_array<unsigned char>& out) override
    {
        size = static_cast<unsigned>(data.size());
        out.reset(new unsigned char[data.size()]);
        std::copy(data.begin(), data.end(), out.get());
    }
    unsigned data_size() override { return static_cast<unsigned>(data.size()); }
    bool is_fixed() override { return fixed; }
    bool read_parameters(unsigned, boost::shared_array<unsigned char>) override { return true; }

    unsigned char code;
    bytes data;
    bool fixed;
};

// A fresh protocol writes the command, and the written array is copied out as bytes.
bytes framed(kind k, boost::shared_ptr<si::command_interface> command)
{
    unsigned size = 0;
    boost::shared_array<unsigned char> out;
    make_protocol(k)->write_command(command, size, out);
    return bytes(out.get(), out.get() + size);
}

template <typename C>
boost::shared_ptr<si::command_interface> block_request(unsigned char block)
{
    // Sets the command's first parameter to the given byte: a block number for the read requests,
    // and 0x4D for the startup requests in these cases.
    boost::shared_ptr<C> command(new C);
    boost::tuples::get<0>(*command).value = block;
    return command;
}

template <typename C>
boost::shared_ptr<si::command_interface> plain()
{
    return boost::shared_ptr<si::command_interface>(new C);
}

TEST(channel_protocol, write_command)
{
    struct write_case
    {
        const char* what;
        kind protocol;
        boost::shared_ptr<si::command_interface> command;
        bytes expected;
    };
    // Every extended frame is written with FF 02 in front of it. A code below 0x80, and 0xC4, go
    // as basic frames even under the extended protocol. ACK is framed by the basic protocol and
    // written as a single byte by the extended one.
    const write_case cases[] = {
        {"0x61 block 5 escaped", kind::basic, block_request<si::basic_card_6_request>(5), {0x02, 0x61, 0x10, 0x05, 0x03}},
        {"0x61 block 0x20 plain", kind::basic, block_request<si::basic_card_6_request>(0x20), {0x02, 0x61, 0x20, 0x03}},
        {"ACK as a frame", kind::basic, plain<si::ack>(), {0x02, 0x06, 0x03}},
        {"ACK as a raw byte", kind::extended, plain<si::ack>(), {0x06}},
        {"0xEF block 0", kind::extended, block_request<si::card_8_request>(0),
         {0xFF, 0x02, 0x02, 0xEF, 0x01, 0x00, 0xE2, 0x09, 0x03}},
        {"0xB1 without data", kind::extended, plain<si::extended_card_5_request>(),
         {0xFF, 0x02, 0x02, 0xB1, 0x00, 0xB1, 0x00, 0x03}},
        {"0xF0 startup", kind::extended, block_request<si::extended_startup_request>(0x4D),
         {0xFF, 0x02, 0x02, 0xF0, 0x01, 0x4D, 0x6D, 0x0A, 0x03}},
        {"basic code in a basic frame", kind::extended, block_request<si::basic_startup_request>(0x4D),
         {0x02, 0x70, 0x4D, 0x03}},
        {"0xC4 in a basic frame", kind::basic, boost::make_shared<test_command>(0xC4, bytes{0x41}),
         {0x02, 0xC4, 0x41, 0x03}},
        {"0xC4 in a basic frame, extended protocol", kind::extended,
         boost::make_shared<test_command>(0xC4, bytes{0x41}), {0x02, 0xC4, 0x41, 0x03}},
        {"every byte below 0x20 escaped", kind::basic,
         boost::make_shared<test_command>(0x31, bytes{0x00, 0x1F, 0x20, 0x10, 0x03, 0xFF}),
         {0x02, 0x31, 0x10, 0x00, 0x10, 0x1F, 0x20, 0x10, 0x10, 0x10, 0x03, 0xFF, 0x03}},
        {"extended data not escaped", kind::extended,
         boost::make_shared<test_command>(0xD3, bytes{0x02, 0x03, 0x10}),
         join({{0xFF, 0x02}, extended_wire(0xD3, {0x02, 0x03, 0x10})})},
    };
    for (const write_case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, framed(c.protocol, c.command));
    }
}

TEST(channel_protocol, basic_refuses_extended_codes)
{
    si::basic_protocol protocol;
    // Every code from 0x80 to 0xFF except 0xC4 must be refused.
    for (unsigned code = 0x80; code <= 0xFF; ++code)
    {
        if (code == 0xC4)
            continue;
        SCOPED_TRACE(code);
        // 7 is a marker value: a refusal must leave both size and out as they were.
        unsigned size = 7;
        boost::shared_array<unsigned char> out;
        try
        {
            protocol.write_command(boost::make_shared<test_command>(code, bytes{0x41}), size, out);
            ADD_FAILURE() << "framed an extended code";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string("channel_protocol<protocols::basic>::write_command: invalid command_id"),
                      e.what());
        }
        EXPECT_EQ(7u, size);
        EXPECT_FALSE(out);
    }
}

// What one side writes the other reads back, for every byte value.
TEST(channel_protocol, written_frames_read_back)
{
    // Each byte takes its own index as value, so every control byte that needs escaping appears
    // somewhere in the data.
    bytes every(si::basic_protocol::max_data_size);
    for (std::size_t i = 0; i < every.size(); ++i)
        every[i] = static_cast<unsigned char>(i);
    struct round_case
    {
        kind protocol;
        unsigned char code;
    };
    // 0x31 under the extended protocol goes as a basic frame, so both framings are read back on
    // the extended side.
    for (const round_case& c : {round_case{kind::basic, 0x31}, round_case{kind::extended, 0x31},
                                round_case{kind::extended, 0xEF}})
    {
        SCOPED_TRACE(name_of(c.protocol) + std::string(" code ") + std::to_string(c.code));
        const bytes wire = framed(c.protocol, boost::make_shared<test_command>(c.code, every));
        // One whole arrival must hand back exactly the written frame, with nothing left over and
        // nothing logged.
        const replay_result back = replay(c.protocol, wire, {});
        EXPECT_EQ(commands{frame(c.code, every)}, back.handed);
        EXPECT_TRUE(back.left.empty());
        EXPECT_TRUE(back.log.empty());
    }
}

TEST(channel_protocol, compute_crc)
{
    struct crc_case
    {
        const char* what;
        bytes data;
        unsigned short expected;
    };
    // Fewer than two bytes give 0, and two bytes give themselves read high byte first. Several
    // values reappear in the wire forms of the other tests, so those tests are checked against
    // these numbers.
    const crc_case cases[] = {
        {"nothing", {}, 0},
        {"one byte", {0x41}, 0},
        {"two bytes as they stand", {0x12, 0x34}, 0x1234},
        {"abc", {'a', 'b', 'c'}, 0xA449},
        {"startup request", {0xF0, 0x01, 0x4D}, 0x6D0A},
        {"block request", {0xEF, 0x01, 0x00}, 0xE209},
        {"no data", {0xB1, 0x00}, 0xB100},
        {"startup answer", {0xF0, 0x03, 0x00, 0x2A, 0x4D}, 0x0DEB},
    };
    for (const crc_case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Both protocol classes must compute the same value for every case.
        EXPECT_EQ(c.expected, si::extended_protocol::compute_crc(static_cast<unsigned>(c.data.size()),
                                                                 c.data.data()));
        EXPECT_EQ(c.expected, si::basic_protocol::compute_crc(static_cast<unsigned>(c.data.size()),
                                                              c.data.data()));
    }
}

} // namespace

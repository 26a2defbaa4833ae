/*
 * Splits a byte stream into whole frames and dropped bytes, one decision per call. Fed bytes
 * collect behind a small pending buffer's undecided ones; each decision looks only at the front
 * and shifts out what it used up, so pending[0] is the next byte to judge. A malformed frame costs
 * just its first byte, which lets a good frame that starts inside it still be found. Feeding and
 * deciding have to alternate, because a full buffer takes nothing.
 */
#include "frame_decoder.h"

#include <cstring>

enum {
    FRAME_START = 0x7E,
    COMMAND_TEXT = 0x80,
    TEXT_FRAME_MIN_LENGTH = 8, /* header, row, 0x00 and checksum, no text */
};

void frame_decoder_init(FrameDecoder *dec)
{
    dec->count = 0;
}

size_t frame_decoder_feed(FrameDecoder *dec, const unsigned char *bytes, size_t n)
{
    // Cannot wrap below zero: count grows by at most this room and otherwise only shrinks.
    size_t room = FRAME_DECODER_CAPACITY - dec->count;
    size_t taken = n < room ? n : room;
    memcpy(dec->pending + dec->count, bytes, taken);
    dec->count += taken;
    return taken;
}

static void drop_front(FrameDecoder *dec, size_t n)
{
    memmove(dec->pending, dec->pending + n, dec->count - n);
    dec->count -= n;
}

static FrameDecodeResult need_more(DecodeStep *step)
{
    step->result = FRAME_NEED_MORE;
    return step->result;
}

static FrameDecodeResult skip(FrameDecoder *dec, DecodeStep *step,
                              FrameSkipReason reason, size_t n)
{
    step->result = FRAME_SKIP;
    step->reason = reason;
    step->skipped = n;
    // Read before drop_front, which shifts another byte into pending[0].
    step->dropped = dec->pending[0];
    drop_front(dec, n);
    return step->result;
}

FrameDecodeResult frame_decoder_next(FrameDecoder *dec, DecodeStep *step)
{
    const unsigned char *p = dec->pending;
    size_t have = dec->count;

    if (have == 0)
        return need_more(step);
    if (p[0] == 0x00) {
        size_t run = 1;
        // Only the zeros on hand count, so fill spread over two reads comes out as two skips.
        while (run < have && p[run] == 0x00)
            run++;
        return skip(dec, step, SKIP_FILL, run);
    }
    if (p[0] != FRAME_START)
        return skip(dec, step, SKIP_BAD_START, 1);

    /* Judge each header byte as soon as it is here, so that a broken frame
     * is dropped without waiting for bytes that belong to the next one. */
    if (have < 2)
        return need_more(step);
    size_t length = p[1];
    // This bound also caps the wait below at 40 bytes, which fit in the buffer.
    if (length < PANEL_FRAME_MIN_LENGTH || length > PANEL_FRAME_MAX_LENGTH)
        return skip(dec, step, SKIP_BAD_LENGTH, 1);
    if (have < 4)
        return need_more(step);
    if (p[2] != 0x00 || p[3] != 0x00)
        return skip(dec, step, SKIP_BAD_HEADER, 1);
    if (have < length)
        return need_more(step);

    /* Checksum rule: the sum of every byte before it, modulo 256. */
    unsigned sum = 0;
    // For 7e 07 00 00 81 00 the sum is 0x106, so the seventh byte must be 06.
    for (size_t i = 0; i + 1 < length; i++)
        sum += p[i];
    if ((sum & 0xFF) != p[length - 1])
        return skip(dec, step, SKIP_BAD_CHECKSUM, 1);

    step->result = FRAME_DECODED;
    memcpy(step->frame.bytes, p, length);
    step->frame.length = length;
    drop_front(dec, length);
    return step->result;
}

size_t frame_decoder_pending(const FrameDecoder *dec)
{
    return dec->count;
}

size_t frame_decoder_take_pending(FrameDecoder *dec, unsigned char *out)
{
    size_t n = dec->count;
    memcpy(out, dec->pending, n);
    dec->count = 0;
    return n;
}

bool frame_is_text(const DecodedFrame *frame)
{
    // The length test keeps the subtraction in frame_text from wrapping.
    return frame->bytes[4] == COMMAND_TEXT && frame->length >= TEXT_FRAME_MIN_LENGTH;
}

unsigned frame_text_row(const DecodedFrame *frame)
{
    return frame->bytes[5];
}

const unsigned char *frame_text(const DecodedFrame *frame, size_t *n)
{
    *n = frame->length - TEXT_FRAME_MIN_LENGTH;
    return frame->bytes + 7;
}

const char *frame_skip_reason_name(FrameSkipReason reason)
{
    switch (reason) {
    case SKIP_FILL:
        return "fill";
    case SKIP_BAD_START:
        return "start";
    case SKIP_BAD_LENGTH:
        return "length";
    case SKIP_BAD_HEADER:
        return "header";
    case SKIP_BAD_CHECKSUM:
        return "checksum";
    }
    return "unknown";
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

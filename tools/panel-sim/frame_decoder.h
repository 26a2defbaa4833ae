#ifndef PANEL_SIM_FRAME_DECODER_H
#define PANEL_SIM_FRAME_DECODER_H

/*
 * Decoder of the panel's frames, as the panel would see them on its serial
 * line. It works on bytes handed to it, never on a file descriptor, so the
 * simulator, the replay of a recording and the tests all run the same code.
 *
 * A frame: 0x7E, length L (start byte through checksum, 7..40), 0x00, 0x00,
 * command, parameters, checksum (sum of all bytes before it, modulo 256).
 * A text frame is command 0x80 whose parameters are the row, 0x00 and the
 * text. Zero bytes between frames are fill and never belong to a frame.
 *
 * Use: frame_decoder_feed what was read, then call frame_decoder_next until
 * it answers FRAME_NEED_MORE; every other answer has taken bytes off the
 * front. After a bad start byte, length, header or checksum the decoder
 * drops one byte and looks for a frame again from the next one.
 */

#include <cstddef>

enum {
    PANEL_FRAME_MIN_LENGTH = 7,
    PANEL_FRAME_MAX_LENGTH = 40,
    /* Holds one longest frame and room to accept more input behind it. */
    FRAME_DECODER_CAPACITY = 64,
};

enum FrameDecodeResult {
    FRAME_NEED_MORE, /* no whole frame yet; feed more bytes */
    FRAME_SKIP,      /* bytes dropped: fill or a resynchronisation */
    FRAME_DECODED,   /* one well-formed frame */
};

enum FrameSkipReason {
    SKIP_FILL,         /* a run of zero bytes */
    SKIP_BAD_START,    /* the byte is not 0x7E */
    SKIP_BAD_LENGTH,   /* length byte outside 7..40 */
    SKIP_BAD_HEADER,   /* bytes 2 and 3 are not zero */
    SKIP_BAD_CHECKSUM, /* checksum does not match */
};

struct DecodedFrame {
    unsigned char bytes[PANEL_FRAME_MAX_LENGTH];
    size_t length; /* L, 7..40 */
};

struct DecodeStep {
    FrameDecodeResult result;
    FrameSkipReason reason; /* FRAME_SKIP: why the bytes were dropped */
    size_t skipped;         /* FRAME_SKIP: bytes dropped (1 unless fill) */
    unsigned char dropped;  /* FRAME_SKIP other than fill: the byte dropped */
    DecodedFrame frame;     /* FRAME_DECODED */
};

/* Caller-held state: the bytes that do not yet make a decision. */
struct FrameDecoder {
    unsigned char pending[FRAME_DECODER_CAPACITY];
    size_t count;
};

/* Empties the decoder. */
void frame_decoder_init(FrameDecoder *dec);

/* Appends up to n bytes; returns how many were taken (less than n only when
 * the decoder is full: call frame_decoder_next until FRAME_NEED_MORE, then
 * feed the rest). */
size_t frame_decoder_feed(FrameDecoder *dec, const unsigned char *bytes, size_t n);

/* Decides on the bytes at the front and fills step. */
FrameDecodeResult frame_decoder_next(FrameDecoder *dec, DecodeStep *step);

/* Number of bytes held back, waiting for the rest of a frame. After
 * FRAME_NEED_MORE they always begin with the start byte 0x7E. */
size_t frame_decoder_pending(const FrameDecoder *dec);

/* Moves the bytes held back into out (room for FRAME_DECODER_CAPACITY bytes),
 * empties the decoder and returns their number: the end of the input came in
 * the middle of a frame. */
size_t frame_decoder_take_pending(FrameDecoder *dec, unsigned char *out);

/* True for a text frame: command 0x80 with room for row, 0x00 and checksum. */
bool frame_is_text(const DecodedFrame *frame);

/* Row and text of a text frame. The text is not NUL-terminated; *n gets its
 * length (L - 8, at most 32). */
unsigned frame_text_row(const DecodedFrame *frame);
const unsigned char *frame_text(const DecodedFrame *frame, size_t *n);

/* One short lower-case word for a skip reason ("fill", "start", "length",
 * "header", "checksum"). */
const char *frame_skip_reason_name(FrameSkipReason reason);

/* Value of one hex digit of a frame written as text (the daemon's "%02x "
 * reports, the simulator's --reply-hex), or -1 for any other character. */
int hex_digit(char c);

#endif

// JPEG through libjpeg-turbo. Errors come back by longjmp, so the functions
// that call setjmp keep no C++ objects with destructors alive across it.
#include <setjmp.h>
#include <stdio.h> // before jpeglib.h, which needs FILE
#include <stdlib.h>

#include <jpeglib.h>
#include <jerror.h>

#include "image_decoders.h"

// mgr has to stay the first member: libjpeg is given its address as cinfo->err, and jpeg_fail
// casts that pointer back to the whole trap to reach jump.
struct JpegErrorTrap
{
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

static void jpeg_fail(j_common_ptr cinfo)
{
    // libjpeg requires that error_exit does not return, and its default ends the process. The jump
    // lands in the setjmp of whichever function owns the trap.
    longjmp(((JpegErrorTrap*)cinfo->err)->jump, 1);
}

// Warnings that mean the pixels are not the file's: data missing at the end
// (libjpeg would pad with grey) or a broken entropy-coded segment. Other
// warnings (stray bytes between markers, odd JFIF versions) are harmless.
static void jpeg_warn(j_common_ptr cinfo, int msg_level)
{
    // libjpeg passes -1 for a warning and 0 or more for trace output.
    if (msg_level >= 0)
        return; // trace messages
    switch (cinfo->err->msg_code)
    {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
        jpeg_fail(cinfo);
        break;
    default:
        break;
    }
}

// The default handler prints to stderr; here a failure shows in the return value alone.
static void jpeg_silent(j_common_ptr /*cinfo*/)
{
}

static void trap_jpeg_errors(JpegErrorTrap& trap)
{
    jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = jpeg_fail;
    trap.mgr.emit_message = jpeg_warn;
    trap.mgr.output_message = jpeg_silent;
}

// CMYK rows to BGR. Adobe writes its CMYK inverted (0 is full ink), which
// is what almost every CMYK JPEG is.
static void cmyk_to_bgr(const unsigned char* cmyk, unsigned char* bgr, int w, bool inverted)
{
    for (int x = 0; x < w; x++)
    {
        int c = cmyk[x * 4 + 0], m = cmyk[x * 4 + 1], y = cmyk[x * 4 + 2], k = cmyk[x * 4 + 3];
        if (!inverted)
        {
            c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        }
        // In inverted form 255 means no ink, so each colour is its ink value scaled by black.
        // Adding 127 rounds to nearest: y = 100 and k = 130 give 13127 / 255 = 51, where plain
        // division of 13000 would give 50.
        bgr[x * 3 + 0] = (unsigned char)((y * k + 127) / 255);
        bgr[x * 3 + 1] = (unsigned char)((m * k + 127) / 255);
        bgr[x * 3 + 2] = (unsigned char)((c * k + 127) / 255);
    }
}

// A source that reads through the caller's function, a block at a time.
struct JpegCallbackSource
{
    // First member for the same reason as in JpegErrorTrap: the callbacks cast cinfo->src back to
    // this struct.
    jpeg_source_mgr mgr;
    size_t (*read)(void* context, unsigned char* buffer, size_t n);
    void* context;
    unsigned char buffer[4096];
};

static void jpeg_source_start(j_decompress_ptr /*cinfo*/)
{
}

static boolean jpeg_source_fill(j_decompress_ptr cinfo)
{
    JpegCallbackSource* source = (JpegCallbackSource*)cinfo->src;
    const size_t n = source->read(source->context, source->buffer, sizeof(source->buffer));
    if (n == 0)
    {
        // the end of the file where more was expected
        WARNMS(cinfo, JWRN_JPEG_EOF);
        // FALSE is how a source tells libjpeg to suspend. With jpeg_warn installed the warning
        // above has already jumped out.
        return FALSE;
    }
    source->mgr.next_input_byte = source->buffer;
    source->mgr.bytes_in_buffer = n;
    return TRUE;
}

// A skip may run past the buffered block, so it uses up what is there and refills. With 100 bytes
// buffered and full reads, skipping 10000 takes 100, 4096, 4096 and then 1708, leaving the rest of
// the last block for the parser.
static void jpeg_source_skip(j_decompress_ptr cinfo, long count)
{
    JpegCallbackSource* source = (JpegCallbackSource*)cinfo->src;
    while (count > 0)
    {
        if (source->mgr.bytes_in_buffer == 0 && !jpeg_source_fill(cinfo))
            return;
        const size_t n = (size_t)count < source->mgr.bytes_in_buffer ? (size_t)count : source->mgr.bytes_in_buffer;
        source->mgr.next_input_byte += n;
        source->mgr.bytes_in_buffer -= n;
        count -= (long)n;
    }
}

static void jpeg_source_end(j_decompress_ptr /*cinfo*/)
{
}

// Parses markers without decoding pixels. The three outputs are written only on success, so after
// false they hold what the caller put there.
bool read_jpeg_frame_header(size_t (*read)(void* context, unsigned char* buffer, size_t n), void* context,
                            int* width, int* height, int* components)
{
    jpeg_decompress_struct cinfo;
    JpegErrorTrap trap;
    JpegCallbackSource source;

    // The error manager goes in before jpeg_create_decompress, which can itself report an error
    // through it.
    cinfo.err = &trap.mgr;
    trap_jpeg_errors(trap);
    if (setjmp(trap.jump))
    {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }

    jpeg_create_decompress(&cinfo);
    source.mgr.init_source = jpeg_source_start;
    source.mgr.fill_input_buffer = jpeg_source_fill;
    source.mgr.skip_input_data = jpeg_source_skip;
    source.mgr.resync_to_restart = jpeg_resync_to_restart;
    source.mgr.term_source = jpeg_source_end;
    source.mgr.next_input_byte = NULL;
    // An empty buffer makes libjpeg call jpeg_source_fill for its very first byte.
    source.mgr.bytes_in_buffer = 0;
    source.read = read;
    source.context = context;
    cinfo.src = &source.mgr;
    // TRUE makes a file that holds tables but no image an error.
    jpeg_read_header(&cinfo, TRUE);

    *width = (int)cinfo.image_width;
    *height = (int)cinfo.image_height;
    *components = cinfo.num_components;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The result is a malloc buffer of packed BGR rows, top row first, which the caller owns and
// releases with free. NULL means failure, with the outputs unset.
unsigned char* decode_jpeg(const unsigned char* data, size_t size, bool /*keep_alpha*/, int* width, int* height, int* channels)
{
    jpeg_decompress_struct cinfo;
    JpegErrorTrap trap;
    // Both pointers change after setjmp, and without volatile their values would be indeterminate
    // after the longjmp. Starting at NULL lets the error path free them however far decoding got.
    unsigned char* volatile pixels = NULL;
    unsigned char* volatile cmyk_row = NULL;

    cinfo.err = &trap.mgr;
    trap_jpeg_errors(trap);
    if (setjmp(trap.jump))
    {
        free(cmyk_row);
        free(pixels);
        jpeg_destroy_decompress(&cinfo);
        return NULL;
    }

    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, (unsigned long)size);
    jpeg_read_header(&cinfo, TRUE);

    // libjpeg turns YCCK into CMYK but has no conversion from CMYK to BGR, so both kinds are
    // decoded to CMYK rows and finished by cmyk_to_bgr.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR; // grey is widened to BGR too
    // Gives the output size before decompression starts, so that it can be checked ahead of the
    // allocation.
    jpeg_calc_output_dimensions(&cinfo);

    const int w = (int)cinfo.output_width;
    const int h = (int)cinfo.output_height;
    if (!image_size_acceptable(w, h, 3))
        jpeg_fail((j_common_ptr)&cinfo);

    pixels = (unsigned char*)malloc((size_t)w * h * 3);
    if (cmyk)
        cmyk_row = (unsigned char*)malloc((size_t)w * 4);
    if (!pixels || (cmyk && !cmyk_row))
        jpeg_fail((j_common_ptr)&cinfo);

    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height)
    {
        unsigned char* out = pixels + (size_t)cinfo.output_scanline * w * 3;
        JSAMPROW row = cmyk ? cmyk_row : out;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            jpeg_fail((j_common_ptr)&cinfo);
        if (cmyk)
            cmyk_to_bgr(cmyk_row, out, w, cinfo.saw_Adobe_marker);
    }
    // Can still raise an error, so cmyk_row is freed after it and not before: the error path would
    // otherwise free it a second time.
    jpeg_finish_decompress(&cinfo);

    free(cmyk_row);
    jpeg_destroy_decompress(&cinfo);
    *width = w;
    *height = h;
    *channels = 3;
    return pixels;
}

// fp is left open for the caller. After a failure it may already hold part of a JPEG.
bool write_jpeg(FILE* fp, const PixelView& image)
{
    const int w = image.width;
    const int h = image.height;
    const int c = image.channels;
    if (w <= 0 || h <= 0 || c < 3 || w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION)
        return false;

    jpeg_compress_struct cinfo;
    JpegErrorTrap trap;
    cinfo.err = &trap.mgr;
    trap_jpeg_errors(trap);
    if (setjmp(trap.jump))
    {
        jpeg_destroy_compress(&cinfo);
        return false;
    }

    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, fp);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    // The defaults are derived from in_color_space, so that must be set first. They also reset
    // quality and sampling, so those two are set afterwards.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    for (int i = 0; i < cinfo.num_components; i++)
    {
        // no chroma subsampling: 4:4:4
        cinfo.comp_info[i].h_samp_factor = 1;
        cinfo.comp_info[i].v_samp_factor = 1;
    }

    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height)
    {
        JSAMPROW row = (JSAMPROW)(image.data + (size_t)cinfo.next_scanline * w * c);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Writes out the last buffered bytes, and a write error here still ends in false.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

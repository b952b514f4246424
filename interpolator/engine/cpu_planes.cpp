/*
 * Turns BGR bytes into normalised float planes, spreads them into mirrored and transposed
 * variants, reconciles flows between variants or between the two frame orders, and brings outputs
 * back to bytes. Wherever variants are involved, positions are counted in variant 0's orientation
 * and tta_row translates them into each variant's storage, so one loop can visit the same image
 * point in all eight. Sizes and plane counts are mostly taken on trust, so callers must pass
 * matching Mats. A crop sum has to be started by variant 0 before others are added.
 */
#include "cpu_planes.h"

#include "tta_variants.h"

int pad_normalised(const unsigned char* bgr, int w, int h, int W, int H, ncnn::Mat& padded,
                   ncnn::Allocator* allocator, int threads)
{
    padded.create(W, H, 3, (size_t)4u, allocator);
    if (padded.empty())
        return -100;

    // a multiplication by the float nearest 1/255, as the GPU programs do;
    // plane c (R, G, B) takes byte 2 - c of each pixel
    const float norm = 1.f / 255.f;

    #pragma omp parallel for num_threads(threads) schedule(static)
    // Planes and rows are flattened into one loop so that threads can share all three planes: with
    // H = 4, row 6 is plane 1, y = 2.
    for (int row = 0; row < 3 * H; row++)
    {
        const int c = row / H;
        const int y = row % H;
        float* out = padded.channel(c).row(y);
        int x = 0;
        // Below the image x stays 0, so the second loop clears the whole row; beside it, with w =
        // 100 and W = 128, it clears 100 to 127. The image must not be larger than W x H.
        if (y < h)
        {
            // The cast keeps the offset out of int arithmetic, where 30000 x 30000 x 3 bytes would
            // overflow.
            const unsigned char* in = bgr + (size_t)y * w * 3 + (2 - c);
            for (; x < w; x++)
                out[x] = (float)in[x * 3] * norm;
        }
        for (; x < W; x++)
            out[x] = 0.f;
    }
    return 0;
}

int make_tta_variants(const ncnn::Mat& padded, ncnn::Mat variants[8], ncnn::Allocator* allocator, int threads)
{
    const int W = padded.w;
    const int H = padded.h;
    // This shares the pixels instead of copying them, and padded may itself be variants[0], as it
    // is when called from make_padded_frames.
    variants[0] = padded;
    for (int k = 1; k < 8; k++)
    {
        variants[k].create(tta_width(k, W, H), tta_height(k, W, H), 3, (size_t)4u, allocator);
        if (variants[k].empty())
            return -100;
    }

    // one pass over variant 0; the maps are one-to-one, so rows never collide
    #pragma omp parallel for num_threads(threads) schedule(static)
    for (int row = 0; row < 3 * H; row++)
    {
        const int c = row / H;
        const int y = row % H;
        const float* in = padded.channel(c).row(y);
        for (int k = 1; k < 8; k++)
        {
            // A row of variant 0 becomes a row or a column of variant k, so element x lies at base
            // + x * step, counted from the start of plane c.
            const TtaRow r = tta_row(k, y, W, H);
            float* out = (float*)variants[k].channel(c) + r.base;
            for (int x = 0; x < W; x++)
                out[x * r.step] = in[x];
        }
    }
    return 0;
}

int make_filled_plane(int w, int h, float value, ncnn::Mat& plane, ncnn::Allocator* allocator)
{
    plane.create(w, h, 1, (size_t)4u, allocator);
    if (plane.empty())
        return -100;
    plane.fill(value);
    return 0;
}

void merge_temporal_flows(ncnn::Mat& flow, ncnn::Mat& reversed, int threads)
{
    // Rows lie back to back within a channel and any gap comes only between channels, so one index
    // covers a plane while each plane needs its own pointer.
    const int size = flow.w * flow.h;
    const int planes = flow.c;
    float* f[5] = {0, 0, 0, 0, 0};
    float* r[5] = {0, 0, 0, 0, 0};
    for (int p = 0; p < planes && p < 5; p++)
    {
        f[p] = flow.channel(p);
        r[p] = reversed.channel(p);
    }

    #pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < size; i++)
    {
        // Any other count takes the path below, which reads planes 0 to 3, so a flow needs 2
        // planes or at least 4. Swapping the frames reverses the flow, hence the subtraction: f =
        // 3 and r = -1 give 2 in f and -2 in r.
        if (planes == 2)
        {
            const float x = (f[0][i] - r[0][i]) * 0.5f;
            const float y = (f[1][i] - r[1][i]) * 0.5f;
            f[0][i] = x;
            f[1][i] = y;
            r[0][i] = -x;
            r[1][i] = -y;
            continue;
        }

        // the swapped pair's two displacement fields, taken crosswise
        const float a = (f[0][i] + r[2][i]) * 0.5f;
        const float b = (f[1][i] + r[3][i]) * 0.5f;
        const float c = (f[2][i] + r[0][i]) * 0.5f;
        const float d = (f[3][i] + r[1][i]) * 0.5f;
        // Plane 0 of one order pairs with plane 2 of the other, and 1 with 3, without a sign
        // change: f[0] = 4 and r[2] = 2 both become 3.
        f[0][i] = a;
        f[1][i] = b;
        f[2][i] = c;
        f[3][i] = d;
        r[0][i] = c;
        r[1][i] = d;
        r[2][i] = a;
        r[3][i] = b;
        if (planes >= 5)
        {
            // The mask changes sign with the frame order: 0.6 and -0.2 become 0.4 and -0.4.
            const float e = (f[4][i] - r[4][i]) * 0.5f;
            f[4][i] = e;
            r[4][i] = -e;
        }
    }
}

bool tta_flows_match(const ncnn::Mat flows[8])
{
    const int W = flows[0].w;
    const int H = flows[0].h;
    for (int k = 0; k < 8; k++)
    {
        // With flows[0] at 64 x 32, a transposed variant must be 32 x 64. average_tta_flows does
        // not repeat this check and would index outside a plane.
        if (flows[k].c != flows[0].c || flows[k].w != tta_width(k, W, H) || flows[k].h != tta_height(k, W, H))
            return false;
    }
    return true;
}

void average_tta_flows(ncnn::Mat flows[8], int threads)
{
    const int W = flows[0].w;
    const int H = flows[0].h;
    const int planes = flows[0].c;
    // 2 planes make one pair, 4 make two, and 5 make two plus the mask; pointers of absent planes
    // stay null and are never read.
    const int pairs = planes >= 4 ? 2 : 1;
    const bool mask = planes >= 5;

    float* plane[8][5] = {};
    for (int k = 0; k < 8; k++)
    {
        for (int p = 0; p < planes && p < 5; p++)
            plane[k][p] = flows[k].channel(p);
    }

    #pragma omp parallel for num_threads(threads) schedule(static)
    for (int y = 0; y < H; y++)
    {
        TtaRow rows[8];
        for (int k = 0; k < 8; k++)
            rows[k] = tta_row(k, y, W, H);

        for (int x = 0; x < W; x++)
        {
            // The same image point in each variant. The maps are one-to-one, so threads working on
            // different y never touch the same element.
            ptrdiff_t at[8];
            for (int k = 0; k < 8; k++)
                at[k] = rows[k].base + x * rows[k].step;

            for (int pair = 0; pair < pairs; pair++)
            {
                // sums in variant order: x0 - x1 - x2 + x3 + y4 + y5 - y6 - y7, ...
                float* const* p = 0;
                float sx = 0.f;
                float sy = 0.f;
                for (int k = 0; k < 8; k++)
                {
                    p = plane[k] + 2 * pair;
                    float fx, fy;
                    // Mirroring and transposing also change the direction of a displacement, so
                    // each vector is turned into variant 0's frame before it is summed.
                    tta_flow_from_variant(k, p[0][at[k]], p[1][at[k]], fx, fy);
                    sx = k == 0 ? fx : sx + fx;
                    sy = k == 0 ? fy : sy + fy;
                }
                sx *= 0.125f;
                sy *= 0.125f;
                // Writing back starts only after all eight values are read, since it overwrites
                // them in place.
                for (int k = 0; k < 8; k++)
                {
                    p = plane[k] + 2 * pair;
                    tta_flow_to_variant(k, sx, sy, p[0][at[k]], p[1][at[k]]);
                }
            }

            if (mask)
            {
                float m = plane[0][4][at[0]];
                for (int k = 1; k < 8; k++)
                    m += plane[k][4][at[k]];
                m *= 0.125f;
                // A mask value has no direction, so every variant gets the same number.
                for (int k = 0; k < 8; k++)
                    plane[k][4][at[k]] = m;
            }
        }
    }
}

int add_to_crop_sum(const ncnn::Mat& output, int k, int w, int h, ncnn::Mat& sum, ncnn::Allocator* allocator,
                    int threads)
{
    // the padded size in variant 0's orientation
    const int W = tta_variants[k].transposed ? output.h : output.w;
    // The map needs the padded size, not the crop's, because mirroring moves the crop to the far
    // edge. A transposed 32 x 64 output gives W = 64, H = 32.
    const int H = tta_variants[k].transposed ? output.w : output.h;
    if (k == 0)
    {
        sum.create(w, h, 3, (size_t)4u, allocator);
        if (sum.empty())
            return -100;
    }

    #pragma omp parallel for num_threads(threads) schedule(static)
    for (int row = 0; row < 3 * h; row++)
    {
        const int c = row / h;
        const int y = row % h;
        const TtaRow r = tta_row(k, y, W, H);
        const float* in = (const float*)output.channel(c) + r.base;
        float* out = sum.channel(c).row(y);
        // The new sum's memory is not cleared, so variant 0 assigns and the others add.
        if (k == 0)
        {
            for (int x = 0; x < w; x++)
                out[x] = in[x * r.step];
        }
        else
        {
            for (int x = 0; x < w; x++)
                out[x] += in[x * r.step];
        }
    }
    return 0;
}

// What to_pixels makes of a value: truncation toward zero, clamped to
// 0..255 (NaN gives 0). Clamped as a float first, so that no value outside
// the int range is converted.
static inline unsigned char to_byte(float v)
{
    // Comparisons with NaN are false, so NaN takes the 0 here and never reaches the int
    // conversion.
    v = v > 0.f ? v : 0.f;
    v = v < 255.f ? v : 255.f;
    return (unsigned char)(int)v;
}

void crop_sums_to_bytes(const ncnn::Mat& sum, const ncnn::Mat* reversed, int n, unsigned char* bgr, int threads)
{
    const int w = sum.w;
    const int h = sum.h;

    #pragma omp parallel for num_threads(threads) schedule(static)
    // Split by image row, so the three planes' interleaved bytes of a row are written by one
    // thread. reversed must have sum's size.
    for (int y = 0; y < h; y++)
    {
        unsigned char* out = bgr + (size_t)y * w * 3;
        for (int c = 0; c < 3; c++)
        {
            const float* o_row = sum.channel(c).row(y);
            const float* q_row = reversed ? (const float*)reversed->channel(c).row(y) : 0;
            // plane c (R, G, B) goes to byte 2 - c
            unsigned char* px = out + (2 - c);
            for (int x = 0; x < w; x++)
            {
                float o = o_row[x];
                // Any n above 1 is scaled as 8 outputs, so n must be 1 or 8. A sum of 4 gives 0.5,
                // then 0.5 * 255 + 0.5 = 128.
                if (n > 1)
                    o *= 0.125f;
                float v;
                if (!reversed)
                {
                    v = o * 255.f + 0.5f;
                }
                else
                {
                    float q = q_row[x];
                    if (n > 1)
                        q *= 0.125f;
                    v = (o + q) * 0.5f * 255.f + 0.5f;
                }
                px[x * 3] = to_byte(v);
            }
        }
    }
}

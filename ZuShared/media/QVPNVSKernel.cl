// The screen codec's tile kernel: classifies every 8x8 tile of a rectangle
// of the frame (black, white, one colour, unchanged, black and white, two
// colours) and turns every other tile into quantised DCT coefficients with
// a hash of them. One result slot of in_bytesPerTile bytes per tile:
//
//   0        type: 0 black, 1 white, 2 one colour, 3 mono, 4 two colours,
//            7 DCT, 10 unchanged
//   1-3      type 2: R, G, B
//   1-8      type 3: one mask byte per row, bit k set where pixel k is white
//   1-6      type 4: colour 0 then colour 1, each R, G, B
//   7-14     type 4: one mask byte per row, bit k set where pixel k has colour 1
//   2-385    type 7: Y, Cb, Cr blocks of 64 signed 16-bit coefficients,
//            little-endian, natural order
//   386-389  type 7: the hash, least significant byte first
//
// Bytes a type does not list are left as they were.
//
// Launched with local size (1, 64): work-group g takes the tiles
// 192g .. 192g+191 of the rectangle (numbered row by row) in batches of 8.
// While tiles are classified, work item n handles row n & 7 of tile n >> 3
// of the batch; during the transform of one tile, pixel (n & 7, n >> 3)
// and coefficient n. Every work item passes every barrier.

#pragma OPENCL EXTENSION cl_khr_byte_addressable_store : enable
// Products and sums stay separate operations, so that the colour
// conversion rounds the same everywhere.
#pragma OPENCL FP_CONTRACT OFF

#define TILE_EXISTS 0x10000u
#define TILE_DCT 0x20000u
#define ROW_WHITE 0x1u
#define ROW_BLACK 0x2u
#define ROW_COLOR0 0x10u
#define ROW_UNCHANGED 0x20u

#define TYPE_BLACK 0
#define TYPE_WHITE 1
#define TYPE_SOLID 2
#define TYPE_MONO 3
#define TYPE_TWO_COLOR 4
#define TYPE_DCT 7
#define TYPE_SKIP 10
#define TYPE_UNDECIDED 255

#define MANY_COLORS 0xFFFFFFFFu

// Row r of a component's DCT block: rows are kept in pairs of 17 words.
#define BLOCK_WORDS 68
#define BLOCK_INDEX(component, row, column) \
    ((component) * BLOCK_WORDS + 17 * ((row) >> 1) + 8 * ((row) & 1) + (column))

__constant sampler_t kPixelSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

// One pixel as R * 65536 + G * 256 + B; alpha is dropped.
uint ReadPixelRGB(read_only image2d_t image, int x, int y)
{
    float4 v = read_imagef(image, kPixelSampler, (int2)(x, y));
    uint r = (uint)(v.x * 255.0f);
    uint g = (uint)(v.y * 255.0f);
    uint b = (uint)(v.z * 255.0f);
    return (r << 16) | (g << 8) | b;
}

short ConvertChannel(float sum)
{
    return clamp(convert_short(round(sum)), (short)0, (short)255);
}

// Y, Cb, Cr of a packed pixel, each rounded half away from zero after the
// 0.5 (and 128) added, and clamped to 0..255.
short4 PackedRGB32toYCC20_short4(uint rgb)
{
    float r = (float)((rgb >> 16) & 0xFF);
    float g = (float)((rgb >> 8) & 0xFF);
    float b = (float)(rgb & 0xFF);
    float y = ((0.299f * r + 0.587f * g) + 0.114f * b) + 0.5f;
    float cb = ((-0.16874f * r + -0.33126f * g) + 0.5f * b) + 128.5f;
    float cr = ((0.5f * r + -0.41869f * g) + -0.08131f * b) + 128.5f;
    return (short4)(ConvertChannel(y), ConvertChannel(cb), ConvertChannel(cr), 0);
}

// Entry n's divisor: luma in the upper 16 bits, chroma in the lower.
int DCTDivisors(__global const uint* quantTable, int n, int component)
{
    uint word = quantTable[n];
    return component == 0 ? (int)(word >> 16) : (int)(word & 0xFFFF);
}

int Descale(int x, int n)
{
    return (x + (1 << (n - 1))) >> n;
}

// One 1-D pass of the accurate integer DCT over v[0..7]. The row pass keeps
// two extra bits (out0 and out4 times 4, the others descaled by 11); the
// column pass removes them (out0 and out4 descaled by 2, the others by 15).
void DCTRow(const int* v, int* d, int rowPass)
{
    int t0 = v[0] + v[7], t7 = v[0] - v[7];
    int t1 = v[1] + v[6], t6 = v[1] - v[6];
    int t2 = v[2] + v[5], t5 = v[2] - v[5];
    int t3 = v[3] + v[4], t4 = v[3] - v[4];
    int shift = rowPass ? 11 : 15;

    int t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    if (rowPass) {
        d[0] = (t10 + t11) * 4;
        d[4] = (t10 - t11) * 4;
    } else {
        d[0] = Descale(t10 + t11, 2);
        d[4] = Descale(t10 - t11, 2);
    }
    int z1 = (t12 + t13) * 4433;
    d[2] = Descale(z1 + t13 * 6270, shift);
    d[6] = Descale(z1 - t12 * 15137, shift);

    z1 = t4 + t7;
    int z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
    int z5 = (z3 + z4) * 9633;
    t4 = t4 * 2446;
    t5 = t5 * 16819;
    t6 = t6 * 25172;
    t7 = t7 * 12299;
    z1 = z1 * -7373;
    z2 = z2 * -20995;
    z3 = z3 * -16069 + z5;
    z4 = z4 * -3196 + z5;
    d[7] = Descale(t4 + z1 + z3, shift);
    d[5] = Descale(t5 + z2 + z4, shift);
    d[3] = Descale(t6 + z2 + z3, shift);
    d[1] = Descale(t7 + z1 + z4, shift);
}

// Row and column passes over the three blocks; work items 0..23 each take
// one row of one component and write it back transposed, so that after
// both passes coefficient (u, v) lies at row v, column u.
void DCT(__local int* blocks, int n)
{
    for (int pass = 0; pass < 2; ++pass) {
        int values[8];
        int results[8];
        int component = n >> 3;
        int row = n & 7;
        if (n < 24) {
            for (int k = 0; k < 8; ++k)
                values[k] = blocks[BLOCK_INDEX(component, row, k)];
            DCTRow(values, results, pass == 0);
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        if (n < 24) {
            for (int k = 0; k < 8; ++k)
                blocks[BLOCK_INDEX(component, k, row)] = results[k];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
}

void NVS_SaveDCTValues(__global uchar* slot, __local const short* dctValues, int n)
{
    for (int component = 0; component < 3; ++component) {
        int index = component * 64 + n;
        ushort value = (ushort)dctValues[index];
        slot[2 + 2 * index] = (uchar)(value & 0xFF);
        slot[2 + 2 * index + 1] = (uchar)(value >> 8);
    }
}

// The XOR of every work item's term, each rotated left by n mod 32.
uint NVS_CalculateHash(__local uint* scratch, short y, short cb, short cr, int n)
{
    uint term = ((uint)(int)y << 20) | ((uint)(int)cb << 10) | (uint)(int)cr;
    scratch[n] = rotate(term, (uint)(n & 31));
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int step = 32; step > 0; step >>= 1) {
        if (n < step)
            scratch[n] ^= scratch[n + step];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    uint hash = scratch[0];
    barrier(CLK_LOCAL_MEM_FENCE);
    return hash;
}

__kernel void EncodeVectorized(uint in_tilesPerWorkgroup, uint in_bytesPerTile, __global uchar* out_data,
    read_only image2d_t image, read_only image2d_t lastImage, uint checkLastImage, uint rectX0, uint rectY0,
    uint rectW, uint rectH, __global const uint* quantTable)
{
    __local uint localTileInfos[8];
    __local uint localTypes[8];
    __local uint workspace[72];
    __local uint tileColor0[8];
    __local int dctBlocks[3 * BLOCK_WORDS];
    __local short dctValues[192];

    int group = get_group_id(0);
    int n = get_local_id(1);
    int row = n & 7;
    int tileInBatch = n >> 3;
    uint tilesAcross = (rectW + 7) >> 3;
    uint tilesDown = (rectH + 7) >> 3;
    uint tilesInRect = tilesAcross * tilesDown;
    uint batches = in_tilesPerWorkgroup >> 3;

    for (uint batch = 0; batch < batches; ++batch) {
        uint first = (uint)group * in_tilesPerWorkgroup + 8 * batch;
        uint tile = first + (uint)tileInBatch;
        int exists = tile < tilesInRect;
        int x0 = 0;
        int y = 0;
        if (exists) {
            x0 = (int)(rectX0 + 8 * (tile % tilesAcross));
            y = (int)(rectY0 + 8 * (tile / tilesAcross)) + row;
        }

        // 1. Row read and row flags.
        uint pixels[8];
        uint last[8];
        for (int k = 0; k < 8; ++k) {
            pixels[k] = 0;
            last[k] = 0;
        }
        if (exists) {
            for (int k = 0; k < 8; ++k) {
                pixels[k] = ReadPixelRGB(image, x0 + k, y);
                last[k] = ReadPixelRGB(lastImage, x0 + k, y);
            }
            if (row == 0)
                tileColor0[tileInBatch] = pixels[0];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        uint color0 = tileColor0[tileInBatch];
        uint flags = 0;
        if (exists) {
            flags = TILE_EXISTS | ROW_WHITE | ROW_BLACK | ROW_COLOR0;
            if (checkLastImage != 0)
                flags |= ROW_UNCHANGED;
            for (int k = 0; k < 8; ++k) {
                if (pixels[k] != 0xFFFFFFu)
                    flags &= ~ROW_WHITE;
                if (pixels[k] != 0u)
                    flags &= ~ROW_BLACK;
                if (pixels[k] != color0)
                    flags &= ~ROW_COLOR0;
                if (pixels[k] != last[k])
                    flags &= ~ROW_UNCHANGED;
            }
        }
        workspace[n] = flags;
        barrier(CLK_LOCAL_MEM_FENCE);

        // 2. Tile flags: the AND of the rows.
        for (int step = 4; step > 0; step >>= 1) {
            if (row < step)
                workspace[n] &= workspace[n + step];
            barrier(CLK_LOCAL_MEM_FENCE);
        }
        if (row == 0)
            localTileInfos[tileInBatch] = workspace[n];
        barrier(CLK_LOCAL_MEM_FENCE);

        // 3. Type decision.
        uint tileFlags = localTileInfos[tileInBatch];
        uint type = TYPE_UNDECIDED;
        if (tileFlags & TILE_EXISTS) {
            if (tileFlags & ROW_BLACK)
                type = TYPE_BLACK;
            else if (tileFlags & ROW_WHITE)
                type = TYPE_WHITE;
            else if (tileFlags & ROW_COLOR0)
                type = TYPE_SOLID;
            else if (tileFlags & ROW_UNCHANGED)
                type = TYPE_SKIP;
        }

        // 4. Row colour analysis.
        uint mask = 0;
        uint info = 0;
        if ((tileFlags & TILE_EXISTS) && type == TYPE_UNDECIDED) {
            uint count = 1;
            uint other = color0;
            if (pixels[0] != color0) {
                count = 2;
                other = pixels[0];
            }
            for (int k = 0; k < 8; ++k) {
                if (pixels[k] == color0) {
                    mask |= 1u << k;
                } else if (k > 0) {
                    if (count == 1) {
                        other = pixels[k];
                        count = 2;
                    } else if (count == 2 && pixels[k] != other) {
                        count = 3;
                    }
                }
            }
            info = count > 2 ? MANY_COLORS : (count << 24) | other;
        }
        workspace[n] = info;
        barrier(CLK_LOCAL_MEM_FENCE);

        // 5. Colour merge.
        for (int step = 4; step > 0; step >>= 1) {
            if (row < step) {
                uint a = workspace[n];
                uint b = workspace[n + step];
                uint merged = max(a, b);
                if ((a >> 24) == (b >> 24) && (a & 0xFFFFFFu) != (b & 0xFFFFFFu))
                    merged = MANY_COLORS;
                workspace[n] = merged;
            }
            barrier(CLK_LOCAL_MEM_FENCE);
        }
        uint mergedInfo = workspace[tileInBatch * 8];

        // 6. Mask types; 7. the rest goes to the transform.
        uint color1 = mergedInfo & 0xFFFFFFu;
        if ((tileFlags & TILE_EXISTS) && type == TYPE_UNDECIDED) {
            if ((mergedInfo >> 24) == 2) {
                if (color0 == 0u && color1 == 0xFFFFFFu) {
                    type = TYPE_MONO;
                    mask = ~mask & 0xFF;
                } else if (color0 == 0xFFFFFFu && color1 == 0u) {
                    type = TYPE_MONO;
                } else {
                    type = TYPE_TWO_COLOR;
                    mask = ~mask & 0xFF;
                }
            } else {
                type = TYPE_DCT;
            }
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        if (row == 0) {
            localTypes[tileInBatch] = type;
            if (type == TYPE_DCT)
                localTileInfos[tileInBatch] = tileFlags | TILE_DCT;
        }

        // 8. Slot writes.
        if (tileFlags & TILE_EXISTS) {
            __global uchar* slot = out_data + (size_t)tile * in_bytesPerTile;
            if (row == 0)
                slot[0] = (uchar)type;
            if (type == TYPE_SOLID && row == 0) {
                slot[1] = (uchar)(color0 >> 16);
                slot[2] = (uchar)(color0 >> 8);
                slot[3] = (uchar)color0;
            } else if (type == TYPE_MONO) {
                slot[1 + row] = (uchar)mask;
            } else if (type == TYPE_TWO_COLOR) {
                if (row == 0) {
                    slot[1] = (uchar)(color0 >> 16);
                    slot[2] = (uchar)(color0 >> 8);
                    slot[3] = (uchar)color0;
                    slot[4] = (uchar)(color1 >> 16);
                    slot[5] = (uchar)(color1 >> 8);
                    slot[6] = (uchar)color1;
                }
                slot[7 + row] = (uchar)mask;
            }
        }
        barrier(CLK_LOCAL_MEM_FENCE);

        // 9. The transform of the batch's DCT tiles, one after the other.
        // Every barrier is met in every round: a round whose tile is not
        // marked only passes them.
        for (int t = 0; t < 8; ++t) {
            uint current = first + (uint)t;
            int active = current < tilesInRect && (localTileInfos[t] & TILE_DCT) != 0;
            if (active && tileInBatch == t) {
                for (int k = 0; k < 8; ++k)
                    workspace[9 * row + k] = pixels[k];
            }
            barrier(CLK_LOCAL_MEM_FENCE);
            int px = n & 7;
            int py = n >> 3;
            if (active) {
                short4 ycc = PackedRGB32toYCC20_short4(workspace[9 * py + px]);
                dctBlocks[BLOCK_INDEX(0, py, px)] = (int)ycc.x - 128;
                dctBlocks[BLOCK_INDEX(1, py, px)] = (int)ycc.y - 128;
                dctBlocks[BLOCK_INDEX(2, py, px)] = (int)ycc.z - 128;
            }
            barrier(CLK_LOCAL_MEM_FENCE);
            DCT(dctBlocks, n);
            if (active) {
                for (int component = 0; component < 3; ++component) {
                    int value = clamp(dctBlocks[BLOCK_INDEX(component, py, px)], -8192, 8176);
                    dctValues[component * 64 + n] = (short)(value / DCTDivisors(quantTable, n, component));
                }
            }
            barrier(CLK_LOCAL_MEM_FENCE);
            __global uchar* slot = out_data + (size_t)current * in_bytesPerTile;
            if (active)
                NVS_SaveDCTValues(slot, dctValues, n);
            uint hash = NVS_CalculateHash(workspace, dctValues[n], dctValues[64 + n], dctValues[128 + n], n);
            if (active && n < 4)
                slot[386 + n] = (uchar)(hash >> (8 * n));
            barrier(CLK_LOCAL_MEM_FENCE);
        }
    }
}

// The Parquet reader's pages: their headers, and their bytes decompressed (Snappy, gzip, LZ4 in
// both framings, Zstandard).

#include "parquet_p.h"

#include <lz4.h>
#include <snappy-c.h>
#include <zstd.h>

namespace zlv_parquet {

namespace {

quint32 big_endian32(const char *p)
{
    const auto *b = reinterpret_cast<const quint8 *>(p);
    return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
}

// Hadoop's framing of LZ4 blocks; false when the bytes are not framed so.
bool lz4_hadoop(const char *in, size_t src_size, char *out, size_t size)
{
    size_t done = 0;
    while (src_size >= 8) {
        const size_t expected = big_endian32(in);
        const size_t block = big_endian32(in + 4);
        in += 8;
        src_size -= 8;
        if (block > src_size || expected > size - done)
            return false;
        const int n = LZ4_decompress_safe(in, out + done, int(block), int(size - done));
        if (n < 0 || size_t(n) != expected)
            return false;
        done += expected;
        in += block;
        src_size -= block;
    }
    return src_size == 0 && done == size;
}

} // namespace

// The bytes of a page as written before compression. Bytes that do not decompress to the
// page's size are left to DuckDB's reader, which knows more writers' ways (it reports the damage
// where it is damage); the checksums and the sizes of pages stored as they are stay checked.
const quint8 *decompress(int codec, const quint8 *src, size_t src_size, size_t size, PodArray<char> &buffer)
{
    if (size > MAX_PAGE_BYTES)
        not_read();
    if (codec == UNCOMPRESSED) {
        if (src_size != size)
            damaged("a page's sizes do not match");
        return src;
    }
    buffer.resize(std::max<size_t>(size, 1));
    char *out = buffer.data();
    // A page of no values (a v2 page holding only levels) may store no bytes at all.
    if (size == 0 && src_size == 0)
        return reinterpret_cast<const quint8 *>(out);
    const char *in = reinterpret_cast<const char *>(src);
    switch (codec) {
    case SNAPPY: {
        size_t length = 0;
        if (snappy_uncompressed_length(in, src_size, &length) != SNAPPY_OK || length != size)
            not_read();
        if (snappy_uncompress(in, src_size, out, &length) != SNAPPY_OK || length != size)
            not_read();
        break;
    }
    case ZSTD: {
        const size_t length = ZSTD_decompress(out, size, in, src_size);
        if (ZSTD_isError(length) || length != size)
            not_read();
        break;
    }
    case GZIP: {
        z_stream z{};
        if (inflateInit2(&z, 15 + 32) != Z_OK) // a gzip or zlib header
            not_read();
        z.next_in = const_cast<Bytef *>(src);
        z.avail_in = uInt(src_size);
        z.next_out = reinterpret_cast<Bytef *>(out);
        z.avail_out = uInt(size);
        // Some writers put a page's bytes into several gzip members, one after the other.
        // (A reset counts from zero again: the length is where the output got to.)
        const auto written = [&] { return size_t(reinterpret_cast<char *>(z.next_out) - out); };
        int status = inflate(&z, Z_FINISH);
        while (status == Z_STREAM_END && z.avail_in > 0 && written() < size && inflateReset(&z) == Z_OK)
            status = inflate(&z, Z_FINISH);
        const size_t length = written();
        const bool rest = z.avail_in > 0;
        inflateEnd(&z);
        if (status != Z_STREAM_END || length != size || rest)
            not_read();
        break;
    }
    case LZ4_RAW:
        if (src_size > size_t(std::numeric_limits<int>::max())
            || LZ4_decompress_safe(in, out, int(src_size), int(size)) != int(size))
            not_read();
        break;
    case LZ4_HADOOP:
        // Older writers frame blocks as Hadoop does (big-endian output and input sizes before
        // each block); some wrote the block alone.
        if (!lz4_hadoop(in, src_size, out, size)) {
            if (src_size > size_t(std::numeric_limits<int>::max())
                || LZ4_decompress_safe(in, out, int(src_size), int(size)) != int(size))
                not_read();
        }
        break;
    default:
        not_read();
    }
    return reinterpret_cast<const quint8 *>(out);
}

PageHeader read_page_header(Thrift &t)
{
    PageHeader h;
    // The data page headers of both versions and the dictionary page header share their
    // first fields: the number of values, then (v1 and dictionary) the encoding.
    read_fields(t, {{1, &h.type}, {2, Int32{&h.uncompressed_size}}, {3, Int32{&h.compressed_size}}},
                [&](int id, int type) {
                    if (id == 4) {
                        h.crc = quint32(t.int32(type));
                        return true;
                    }
                    if (id != 5 && id != 7 && id != 8)
                        return false;
                    if (type != Thrift::STRUCT)
                        not_read();
                    if (id == 5)
                        read_fields(t, {{1, Int32{&h.num_values}}, {2, &h.encoding}, {3, &h.def_encoding}});
                    else if (id == 7)
                        read_fields(t, {{1, Int32{&h.num_values}}, {2, &h.encoding}});
                    else
                        read_fields(t, {{1, Int32{&h.num_values}}, {4, &h.encoding}, {5, Int32{&h.def_bytes}},
                                        {6, Int32{&h.rep_bytes}}, {7, &h.compressed}});
                    return true;
                });
    if (h.uncompressed_size < 0 || h.compressed_size < 0 || h.num_values < 0)
        not_read();
    return h;
}

} // namespace zlv_parquet

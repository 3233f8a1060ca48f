"""What the icon and the artwork generators share: an RGBA PNG from a
pixel function, and the C++ file that carries its bytes."""
import struct, zlib


def rgba_png(size, pixel):
    rows = b''.join(b'\x00' + bytes(v for x in range(size) for v in pixel(x, y)) for y in range(size))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) + \
        chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b'')


def write_cpp(path, png, comment, header, function):
    out = ['// ' + comment, '#include "' + header + '"', '', 'namespace corvina::ui {', '',
           'namespace {', 'constexpr std::uint8_t kBytes[] = {']
    for i in range(0, len(png), 16):
        out.append('    ' + ', '.join('0x%02x' % b for b in png[i:i + 16]) + ',')
    out += ['};', '}  // namespace', '',
            'std::span<const std::uint8_t> ' + function + '() { return kBytes; }', '',
            '}  // namespace corvina::ui', '']
    open(path, 'w').write('\n'.join(out))

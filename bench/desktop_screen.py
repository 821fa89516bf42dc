"""A deterministic desktop-like screen for the screen benchmarks: a smooth wallpaper, a task bar,
windows with title bars and anti-aliased text, a code editor, and a photo-like region (smooth
shapes with sensor-like noise). Real screens compress very differently from gradients; this picture
has the three kinds of area that decide a PNG encoder's speed and size.
Usage as a program: bench/desktop_screen.py OUT.rgb [WIDTHxHEIGHT]  (raw RGB, rows top to bottom)"""
import math
import random
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
WORDS = ("the agent sends a screen to the server when asked and the tool answers every call with "
         "pixels rows columns window button menu file edit view help settings results suite "
         "script passed failed 42 1920 1080 0x7f3a ok").split()


def _font(path, size):
    try:
        return ImageFont.truetype(path, size)
    except OSError:  # fonts-dejavu-core missing: PIL's bitmap font still gives text-like rows
        return ImageFont.load_default()


def _photo(width, height, rng):
    """Smooth colour fields and blurred shapes plus per-pixel noise, like a camera picture."""
    small = Image.new("RGB", (width // 8, height // 8))
    px = small.load()
    for y in range(small.height):
        for x in range(small.width):
            r = 128 + 90 * math.sin(x / 7.0 + y / 11.0)
            g = 110 + 80 * math.cos(y / 9.0) * math.sin(x / 13.0)
            b = 90 + 60 * math.sin((x + y) / 17.0)
            px[x, y] = (int(r), int(g), int(b))
    photo = small.resize((width, height), Image.BICUBIC)
    draw = ImageDraw.Draw(photo)
    for _ in range(25):
        x, y = rng.randrange(width), rng.randrange(height)
        radius = rng.randrange(10, 60)
        colour = tuple(rng.randrange(256) for _ in range(3))
        draw.ellipse((x - radius, y - radius, x + radius, y + radius), fill=colour)
    photo = photo.filter(ImageFilter.GaussianBlur(3))
    noise = bytes(rng.randrange(-12, 13) & 0xFF for _ in range(width * height * 3))
    mixed = bytearray(photo.tobytes())
    for i, n in enumerate(noise):
        v = mixed[i] + (n - 256 if n > 127 else n)
        mixed[i] = 0 if v < 0 else 255 if v > 255 else v
    return Image.frombytes("RGB", (width, height), bytes(mixed))


def _text_lines(draw, box, font, rng, colour, line_height):
    left, top, right, bottom = box
    y = top
    while y + line_height <= bottom:
        words, x = [], left
        while True:
            word = rng.choice(WORDS)
            if x + font.getlength(word + " ") > right:
                break
            words.append(word)
            x += font.getlength(word + " ")
        draw.text((left, y), " ".join(words), fill=colour, font=font)
        y += line_height


def desktop_pixels(width=1920, height=1080):
    rng = random.Random(7)
    screen = Image.linear_gradient("L").resize((width, height)).convert("RGB")
    tint = Image.new("RGB", (width, height), (30, 90, 160))
    screen = Image.blend(screen, tint, 0.6)
    draw = ImageDraw.Draw(screen)
    font, mono = _font(FONT, 13), _font(MONO, 13)

    # Task bar with icons and a clock.
    draw.rectangle((0, height - 40, width, height), fill=(32, 32, 36))
    for i in range(12):
        x = 10 + i * 44
        draw.rounded_rectangle((x, height - 34, x + 30, height - 6), 5,
                               fill=tuple(rng.randrange(60, 230) for _ in range(3)))
    draw.text((width - 90, height - 28), "23:05 15/12", fill=(230, 230, 230), font=font)

    # A document window with text.
    w1 = (int(width * 0.03), int(height * 0.05), int(width * 0.48), int(height * 0.85))
    draw.rectangle(w1, fill=(250, 250, 250), outline=(120, 120, 120))
    draw.rectangle((w1[0], w1[1], w1[2], w1[1] + 28), fill=(45, 95, 180))
    draw.text((w1[0] + 10, w1[1] + 7), "Results - suite report", fill=(255, 255, 255), font=font)
    _text_lines(draw, (w1[0] + 12, w1[1] + 40, w1[2] - 12, w1[3] - 10), font, rng, (20, 20, 20),
                18)

    # A code editor: dark background, mono text in a few colours.
    w2 = (int(width * 0.50), int(height * 0.05), int(width * 0.97), int(height * 0.45))
    draw.rectangle(w2, fill=(30, 30, 30))
    draw.rectangle((w2[0], w2[1], w2[2], w2[1] + 28), fill=(60, 60, 64))
    draw.text((w2[0] + 10, w2[1] + 7), "script.vlf", fill=(220, 220, 220), font=font)
    y = w2[1] + 36
    while y + 16 <= w2[3]:
        indent = rng.randrange(0, 5) * 4
        colour = rng.choice([(200, 200, 200), (86, 156, 214), (206, 145, 120), (106, 153, 85)])
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 9)))
        draw.text((w2[0] + 12 + indent * 8, y), text, fill=colour, font=mono)
        y += 16

    # A picture viewer with a photo.
    w3 = (int(width * 0.50), int(height * 0.48), int(width * 0.97), int(height * 0.92))
    draw.rectangle(w3, fill=(240, 240, 240), outline=(120, 120, 120))
    draw.rectangle((w3[0], w3[1], w3[2], w3[1] + 28), fill=(45, 95, 180))
    draw.text((w3[0] + 10, w3[1] + 7), "photo.jpg", fill=(255, 255, 255), font=font)
    photo_box = (w3[0] + 10, w3[1] + 38, w3[2] - 10, w3[3] - 10)
    photo = _photo(photo_box[2] - photo_box[0], photo_box[3] - photo_box[1], rng)
    screen.paste(photo, photo_box[:2])
    return screen.tobytes()


def main():
    out = sys.argv[1]
    width, height = (int(n) for n in (sys.argv[2] if len(sys.argv) > 2 else "1920x1080").split("x"))
    with open(out, "wb") as f:
        f.write(desktop_pixels(width, height))


if __name__ == "__main__":
    main()

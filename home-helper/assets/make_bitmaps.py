#!/usr/bin/python3
"""Draws pair-en.bmp and pair-ru.bmp, the artwork of the pairing window.

    /usr/bin/python3 home-helper/assets/make_bitmaps.py

Needs Debian's python3-pil and fonts-dejavu-core. Change the wording in TEXTS
and run it again; it refuses text that does not fit its band.

Layout the program relies on (bitmap pixels, 960 wide):
  header band          rows   0..124
  band of state c      rows 125..270    r 271..416    w 417..562
                             d 563..708    f 709..854
The program draws the header at logical y 58 and the current band at y 196
of a 960 x 540 screen. In the bands of r and d the pair button must cover
band rows 85..140, columns 64..599: that is where a click confirms.
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

WIDTH = 960
HEADER_HEIGHT = 125
BAND_HEIGHT = 146
STATES = "crwdf"
CONFIRMING = "rd"  # the states that take a confirmation
BUTTON = (64, 85, 599, 140)  # left, top, right, bottom, inclusive, in band rows

BACKGROUND = (25, 26, 31)  # the window's own background colour
CARD = (36, 38, 47)
TEXT = (240, 241, 245)
MUTED = (170, 174, 186)
ACCENT = (84, 160, 255)
BUTTON_TEXT = (255, 255, 255)
STATE_MARK = {"c": (84, 160, 255), "r": (80, 200, 120), "w": (240, 190, 70),
              "d": (240, 150, 70), "f": (235, 87, 87)}

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
REGULAR = os.path.join(FONT_DIR, "DejaVuSans.ttf")
BOLD = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")

TEXT_LEFT = 64
TEXT_RIGHT = WIDTH - 64

TEXTS = {
    "en": {
        "kicker": "VORSEL ROOT",
        "title": "Pair this TV",
        "subtitle": "Use the remote: OK confirms, Back closes this window.",
        "c": ("Connecting…",
              "Waiting for the device that wants to pair with this TV.",
              "This can take a few seconds."),
        "r": ("Ready to pair",
              "A device asks to pair with this TV. Confirm only if you started the pairing.",
              None),
        "w": ("Pairing…",
              "Please wait while this TV and the device finish pairing.",
              "Do not turn off the TV."),
        "d": ("Connection lost",
              "The paired device disconnected. Confirm to pair this TV again.",
              None),
        "f": ("Pairing failed",
              "The device did not complete the pairing. Close this window and start again.",
              "Press Back to close."),
        "button": {"r": "Pair", "d": "Pair again"},
        "hint": "or press OK on the remote",
    },
    "ru": {
        "kicker": "VORSEL ROOT",
        "title": "Сопряжение телевизора",
        "subtitle": "Пульт: OK — подтвердить, «Назад» — закрыть это окно.",
        "c": ("Подключение…",
              "Ожидание устройства, которое хочет подключиться к этому телевизору.",
              "Это может занять несколько секунд."),
        "r": ("Готово к сопряжению",
              "Устройство просит сопряжения. Подтвердите, только если вы его начали.",
              None),
        "w": ("Сопряжение…",
              "Подождите, пока телевизор и устройство завершат сопряжение.",
              "Не выключайте телевизор."),
        "d": ("Соединение потеряно",
              "Сопряжённое устройство отключилось. Подтвердите, чтобы подключить снова.",
              None),
        "f": ("Сопряжение не удалось",
              "Устройство не завершило сопряжение. Закройте это окно и начните заново.",
              "Нажмите «Назад», чтобы закрыть."),
        "button": {"r": "Подключить", "d": "Подключить снова"},
        "hint": "или нажмите OK на пульте",
    },
}


def font(path, size):
    return ImageFont.truetype(path, size)


def fail(message):
    sys.exit(f"make_bitmaps: {message}")


def wrap(draw, text, face, width):
    """Greedy word wrap into lines no wider than width."""
    lines, line = [], ""
    for word in text.split():
        candidate = f"{line} {word}".strip()
        if draw.textlength(candidate, font=face) <= width or not line:
            line = candidate
        else:
            lines.append(line)
            line = word
    lines.append(line)
    for done in lines:
        if draw.textlength(done, font=face) > width:
            fail(f"word too wide: {done!r}")
    return lines


def put(draw, xy, text, face, fill, right=TEXT_RIGHT):
    if xy[0] + draw.textlength(text, font=face) > right:
        fail(f"text too wide: {text!r}")
    draw.text(xy, text, font=face, fill=fill)


def draw_header(draw, words):
    put(draw, (TEXT_LEFT, 14), words["kicker"], font(BOLD, 16), ACCENT)
    put(draw, (TEXT_LEFT, 38), words["title"], font(BOLD, 38), TEXT)
    put(draw, (TEXT_LEFT, 90), words["subtitle"], font(REGULAR, 18), MUTED)


def draw_band(draw, top, state, words):
    title, body, note = words[state]
    draw.rounded_rectangle((32, top + 2, WIDTH - 33, top + BAND_HEIGHT - 3), radius=14, fill=CARD)
    draw.rounded_rectangle((32, top + 2, 39, top + BAND_HEIGHT - 3), radius=4,
                           fill=STATE_MARK[state])
    put(draw, (TEXT_LEFT, top + 10), title, font(BOLD, 28), TEXT)

    left, button_top, right, bottom = BUTTON
    body_face = font(REGULAR, 18)
    for i, line in enumerate(wrap(draw, body, body_face, TEXT_RIGHT - TEXT_LEFT)):
        xy = (TEXT_LEFT, top + 46 + 21 * i)
        if draw.textbbox(xy, line, font=body_face)[3] > top + button_top - 6:
            fail(f"body of {state!r} runs into the button row: {body!r}")
        put(draw, xy, line, body_face, MUTED)

    if state in CONFIRMING:
        draw.rounded_rectangle((left, top + button_top, right, top + bottom), radius=12,
                               fill=ACCENT)
        label = words["button"][state]
        face = font(BOLD, 24)
        box = draw.textbbox((0, 0), label, font=face)
        label_width, label_height = box[2] - box[0], box[3] - box[1]
        if label_width > right - left - 24:
            fail(f"button label too wide: {label!r}")
        draw.text(((left + right + 1 - label_width) / 2 - box[0],
                   top + (button_top + bottom + 1 - label_height) / 2 - box[1]),
                  label, font=face, fill=BUTTON_TEXT)
        put(draw, (right + 24, top + button_top + 16), words["hint"], font(REGULAR, 18), MUTED)
    elif note is not None:
        put(draw, (TEXT_LEFT, top + button_top + 16), note, font(REGULAR, 20), TEXT)


def make_picture(language):
    words = TEXTS[language]
    image = Image.new("RGB", (WIDTH, HEADER_HEIGHT + BAND_HEIGHT * len(STATES)), BACKGROUND)
    draw = ImageDraw.Draw(image)
    draw_header(draw, words)
    for index, state in enumerate(STATES):
        draw_band(draw, HEADER_HEIGHT + BAND_HEIGHT * index, state, words)
    return image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for language in TEXTS:
        path = os.path.join(here, f"pair-{language}.bmp")
        make_picture(language).save(path, "BMP")  # 24 bits per pixel, which SDL_LoadBMP reads
        print(path)


if __name__ == "__main__":
    main()

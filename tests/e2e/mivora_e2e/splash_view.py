"""The splash as a screenshot shows it: where the launcher draws its status line, bar and
percentage, and how text and the filled bar are told from the artwork behind them."""
import struct

# (left, top, right, bottom) in window pixels, right and bottom exclusive.
STATUS_BOX = (60, 195, 375, 210)
BAR_BOX = (24, 213, 416, 219)
PERCENT_BOX = (60, 225, 375, 240)
BAR_WIDTH = BAR_BOX[2] - BAR_BOX[0]
# The bar image's rounded ends are keyed out by Wine's TransparentBlt one pixel off here and there;
# its inner rows are drawn exactly.
BAR_INNER_ROWS = range(214, 218)

# A point of the light panel beside the bar, where nothing is drawn over the artwork.
PANEL_POINT = (12, 216)

# The text is dark grey (50, 50, 50) on a light panel; its smoothed edges are lighter.
DARK_LIMIT = 160


def _single(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def bar_length(progress):
    """The filled length at a progress in percent, as the launcher computes it in single precision:
    (int)(392 * (progress / 100.0f))."""
    return int(_single(BAR_WIDTH * _single(progress / 100.0)))


def is_text(rgb):
    return max(rgb) < DARK_LIMIT


def is_bar(rgb):
    # The filled bar is a blue gradient; the empty track and the panel are grey-white.
    red, _, blue = rgb
    return blue - red > 60


class SplashView:
    """One screenshot seen through the splash window's coordinates."""

    def __init__(self, screenshot, window):
        self.screenshot = screenshot
        self.window = window

    def pixel(self, x, y):
        return self.screenshot.pixel(self.window.x + x, self.window.y + y)

    def shows_splash(self):
        """False before the window first paints and once it is gone: then the screen behind shows."""
        return min(self.pixel(*PANEL_POINT)) > 200

    def box(self, box):
        """The pixels of a box, row by row, as one tuple (comparable between screenshots)."""
        left, top, right, bottom = box
        return tuple(self.pixel(x, y) for y in range(top, bottom) for x in range(left, right))

    def text_pixels(self, box):
        """The (x, y) of the dark pixels in a box."""
        left, top, right, bottom = box
        return {(x, y) for y in range(top, bottom) for x in range(left, right) if is_text(self.pixel(x, y))}

    def bar_lengths(self):
        """The filled length of each inner row of the bar: bar-coloured pixels from its left end on."""
        lengths = []
        for y in BAR_INNER_ROWS:
            length = 0
            while length < BAR_WIDTH and is_bar(self.pixel(BAR_BOX[0] + length, y)):
                length += 1
            lengths.append(length)
        return lengths

    def bar_length(self):
        """The filled length when every inner row agrees, else None."""
        lengths = set(self.bar_lengths())
        return lengths.pop() if len(lengths) == 1 else None


def widened(box, margin, limit=None):
    """The box grown by `margin` on every side, kept inside `limit` (a box) when one is given."""
    left, top, right, bottom = box[0] - margin, box[1] - margin, box[2] + margin, box[3] + margin
    if limit is not None:
        left, top = max(left, limit[0]), max(top, limit[1])
        right, bottom = min(right, limit[2]), min(bottom, limit[3])
    return left, top, right, bottom

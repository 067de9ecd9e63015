# The picture on a test desktop's monitors: a full-screen GTK 3 window on each monitor, in one
# colour, which a test changes while it runs.
#
#   desktop_picture.py CONTROL WxH=RRGGBB ...
#
# Opens one window per argument on the monitor of that size. CONTROL is a file that the test
# rewrites (whole, by rename) to change the pictures; a line per monitor, numbered from 1 in the
# order of the arguments:
#
#   N RRGGBB still|moving
#
# "moving" toggles a 16x16 square at the top-left corner on every frame the compositor draws, so
# that a compositor that sends pictures only when the screen changes keeps sending them. Each
# picture drawn in a new colour is printed once, with the CLOCK_MONOTONIC time of its drawing:
#
#   monitor N drew RRGGBB at NANOSECONDS
#
# "ready" is printed once every window has drawn its first picture.
import os
import sys
import time

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gdk, Gtk  # noqa: E402


class Monitor:
    def __init__(self, number, size, colour, display):
        self.number, self.colour, self.moving, self.drawn, self.frame = number, colour, False, None, 0
        width, height = (int(v) for v in size.split('x'))
        matches = [i for i in range(display.get_n_monitors())
                   if (display.get_monitor(i).get_geometry().width,
                       display.get_monitor(i).get_geometry().height) == (width, height)]
        if not matches:
            sys.exit('no monitor of %s on this desktop' % size)
        self.area = Gtk.DrawingArea()
        self.area.connect('draw', self.draw)
        self.area.add_tick_callback(self.tick)
        self.window = Gtk.Window(title='lumavex test picture %d' % number)
        self.window.add(self.area)
        self.window.show_all()
        self.window.fullscreen_on_monitor(display.get_default_screen(), matches[0])

    def draw(self, widget, cr):
        cr.set_source_rgb(*(int(self.colour[i:i + 2], 16) / 255 for i in (0, 2, 4)))
        cr.paint()
        if self.moving:
            cr.set_source_rgb(self.frame % 2, 0, 0)
            cr.rectangle(0, 0, 16, 16)
            cr.fill()
        if self.drawn != self.colour:
            self.drawn = self.colour
            print('monitor %d drew %s at %d' % (self.number, self.colour, time.monotonic_ns()),
                  flush=True)

    def tick(self, widget, clock):
        if self.moving:
            self.frame += 1
            widget.queue_draw_area(0, 0, 16, 16)
        return True

    def follow(self, colour, mode):
        if colour != self.colour:
            self.colour = colour
            self.area.queue_draw()
        self.moving = mode == 'moving'


def main():
    control = sys.argv[1]
    display = Gdk.Display.get_default()
    monitors = [Monitor(n + 1, *arg.split('='), display) for n, arg in enumerate(sys.argv[2:])]
    seen = {'stamp': None}

    def poll():
        try:
            stamp = os.stat(control).st_mtime_ns, os.stat(control).st_ino
        except FileNotFoundError:
            return True
        if stamp == seen['stamp']:
            return True
        seen['stamp'] = stamp
        with open(control) as f:
            for line in f:
                words = line.split()
                if len(words) == 3 and words[0].isdigit() and 1 <= int(words[0]) <= len(monitors):
                    monitors[int(words[0]) - 1].follow(words[1].lower(), words[2])
        return True

    def ready():
        if all(m.drawn for m in monitors):
            print('ready', flush=True)
            return False
        return True

    GLib.timeout_add(5, poll)
    GLib.timeout_add(20, ready)
    Gtk.main()


main()

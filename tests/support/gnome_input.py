# A person's mouse and keyboard on a GNOME test desktop: mutter's remote desktop interface gives
# a virtual pointer and keyboard, which click and type where a test says. Xwayland sees them as
# it would real ones, so X11 programs get the clicks and keys too.
#
#   gnome_input.py ACTION...
#     click X Y    the pointer goes to X, Y of the desktop's layout (monitor 1 at 0,0) and
#                  presses and releases the left button
#     key NAME     presses and releases a key: Down, Up, Return, Escape, Tab, space
#
# Needs DBUS_SESSION_BUS_ADDRESS of the desktop's bus. Prints each action once done; exits 0
# once all were done.
import sys
import time

from gi.repository import Gio, GLib

MUTTER = 'org.gnome.Mutter.RemoteDesktop'
SESSION = MUTTER + '.Session'
BTN_LEFT = 0x110
KEYSYMS = {'Down': 0xff54, 'Up': 0xff52, 'Return': 0xff0d, 'Escape': 0xff1b, 'Tab': 0xff09,
           'space': 0x20}


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(path, interface, method, signature=None, values=None):
        arguments = GLib.Variant(signature, values) if signature else None
        return bus.call_sync(MUTTER, path, interface, method, arguments, None,
                             Gio.DBusCallFlags.NONE, 5000, None)

    session = call('/org/gnome/Mutter/RemoteDesktop', MUTTER, 'CreateSession').unpack()[0]
    call(session, SESSION, 'Start')
    actions = sys.argv[1:]
    try:
        while actions:
            if actions[0] == 'click' and len(actions) >= 3:
                x, y = float(actions[1]), float(actions[2])
                # The layout's edges stop the pointer: far up and left is its corner, wherever
                # the pointer was.
                call(session, SESSION, 'NotifyPointerMotionRelative', '(dd)', (-1e5, -1e5))
                call(session, SESSION, 'NotifyPointerMotionRelative', '(dd)', (x, y))
                time.sleep(0.3)
                for pressed in (True, False):
                    call(session, SESSION, 'NotifyPointerButton', '(ib)', (BTN_LEFT, pressed))
                    time.sleep(0.05)
                print('clicked at %g,%g' % (x, y), flush=True)
                actions = actions[3:]
            elif actions[0] == 'key' and len(actions) >= 2 and actions[1] in KEYSYMS:
                for pressed in (True, False):
                    call(session, SESSION, 'NotifyKeyboardKeysym', '(ub)',
                         (KEYSYMS[actions[1]], pressed))
                    time.sleep(0.02)
                print('pressed %s' % actions[1], flush=True)
                actions = actions[2:]
            else:
                print('cannot do: %s' % ' '.join(actions), file=sys.stderr)
                return 2
    finally:
        call(session, SESSION, 'Stop')
    return 0


sys.exit(main())

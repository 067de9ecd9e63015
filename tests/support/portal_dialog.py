# Answers the screen-cast portal's "which monitor?" dialog of a GNOME desktop as a person would,
# through the accessibility bus: waits for xdg-desktop-portal-gnome's dialog, selects a monitor
# in its list and presses Share.
#
#   portal_dialog.py N [SECONDS]     N: the monitor's place in the list, from 0
#
# Waits at most SECONDS (default 30) for a dialog; prints what it did; exits 0 once it pressed
# Share, 1 when no dialog came.
import sys
import time

import pyatspi
from gi.repository import GLib


def find(node, role):
    found = [node] if node.getRoleName() == role else []
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child:
            found += find(child, role)
    return found


def main():
    index = int(sys.argv[1])
    end = time.monotonic() + (float(sys.argv[2]) if len(sys.argv) > 2 else 30)
    desktop = pyatspi.Registry.getDesktop(0)
    while time.monotonic() < end:
        for app in [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]:
            # Other programs on the bus come and go while they are looked at.
            try:
                if not app or app.name != 'xdg-desktop-portal-gnome':
                    continue
                # A dialog may have come since the last look: the tree is read afresh.
                app.clear_cache()
                lists = find(app, 'list')
                share = [b for b in find(app, 'push button') if 'Share' in (b.name or '')]
            except GLib.GError:
                continue
            if lists and share and lists[0].querySelection().selectChild(index):
                # The dialog enables Share once it has seen the selection.
                while not share[0].getState().contains(pyatspi.STATE_SENSITIVE):
                    if time.monotonic() > end:
                        print('the dialog never enabled Share', flush=True)
                        return 1
                    time.sleep(0.05)
                share[0].queryAction().doAction(0)
                print('answered the dialog: monitor %d, Share' % index, flush=True)
                return 0
        time.sleep(0.2)
    print('no screen-cast dialog to answer', flush=True)
    return 1


sys.exit(main())

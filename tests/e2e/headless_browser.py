"""The desktop's default web browser during the sign-in test: Debian's
headless Chromium opens the address the program hands over, follows the
identity service's redirect to the program's loopback page, and leaves the
address and the final page in $HOME/browser/. Each run has its own profile,
so a second browser never waits on the first one's profile lock."""

import os
import subprocess
import sys

address = sys.argv[1]
out = os.path.join(os.environ["HOME"], "browser")
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "opened.txt"), "a") as f:
    f.write(address + "\n")
# A test that leaves the file "walk-away" here plays a user who closes the
# first page unfinished: that page is only noted.
try:
    os.remove(os.path.join(out, "walk-away"))
    sys.exit(0)
except FileNotFoundError:
    pass
page = subprocess.run(
    ["timeout", "120", "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
     "--no-first-run", "--no-proxy-server", "--disable-background-networking", "--disable-component-update",
     "--disable-sync", "--user-data-dir=" + os.path.join(out, f"profile-{os.getpid()}"), "--dump-dom", address],
    capture_output=True, text=True)
# What the browser did, for a test that fails to read it.
with open(os.path.join(out, "browser.log"), "a") as f:
    f.write(f"{address}: exit {page.returncode}, {len(page.stdout)} characters of page\n{page.stderr[-2000:]}\n")
with open(os.path.join(out, "page.html.part"), "w") as f:
    f.write(page.stdout)
os.replace(os.path.join(out, "page.html.part"), os.path.join(out, "page.html"))

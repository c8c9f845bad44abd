"""Finding ObsPy for the tests in Python, as tests/support/obspy.cpp finds
it for the others: KELDRO_OBSPY (a PYTHONPATH holding it), else
../shared/obspy/setup.sh beside the source folder, which builds it into the
temporary directory (it takes its own lock) and prints the PYTHONPATH."""
import os
import subprocess


def obspy_path(source):
    """(PYTHONPATH, "") or ("", why it is not there); a setup.sh that fails
    raises RuntimeError."""
    given = os.environ.get("KELDRO_OBSPY", "")
    if given:
        return given, ""
    setup = os.path.join(os.path.dirname(os.path.abspath(source)), "shared", "obspy", "setup.sh")
    if not os.path.exists(setup):
        return "", ("ObsPy not found: set KELDRO_OBSPY to a PYTHONPATH holding ObsPy, or put ObsPy's setup.sh at "
                    + setup + " (it builds ObsPy into the temporary directory)")
    r = subprocess.run(["/bin/bash", setup], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=900)
    key = "export PYTHONPATH="
    if r.returncode != 0 or key not in r.stdout:
        raise RuntimeError("%s failed (%d):\n%s" % (setup, r.returncode, r.stdout))
    return r.stdout[r.stdout.rindex(key) + len(key):].strip(), ""

"""RUVA recordings and KELDRO campaign archives for ObsPy.

    import keldro
    st = keldro.read("rec.rvd")             # an obspy.Stream of signed counts
    st = obspy.read("rec.rvd")              # the same, through ObsPy's plugin
    client = keldro.Client("archive")       # a campaign archive as an ObsPy client

The samples are the signed counts c = u - 32767 of the recorded words u, as
int32 arrays converted straight into memory (no file is written). A
recording the converter refuses raises BadRecording with the converter's
own "Bad recording: ..." message; one that cannot be read raises OSError
with the message the programs give.
"""
import warnings

from . import _keldro
from ._keldro import BadRecording

__version__ = _keldro.__version__
__all__ = ["read", "Client", "BadRecording", "__version__"]


def _utc(t):
    from obspy import UTCDateTime
    return t if t is None or isinstance(t, UTCDateTime) else UTCDateTime(t)


def read(path, headonly=False, starttime=None, endtime=None, channels=None, stations=None):
    """Reads the RUVA recording at `path` into an obspy.Stream.

    One trace per converted channel, in the order keldro writes them: the
    station, channel, start time and sampling rate as the wfdisc line of
    "keldro RECORDING" gives them, the samples as signed counts (int32).
    `stations` (a station table, CSV) gives calib and calper and renames
    stations as keldro-batch convert --stations does. stats.ruva holds what
    the block headers say: their time stamps (runs of blocks whose stamps
    differ from the times their place implies), their median position where
    they hold one, and the configuration's position.

    headonly=True reads the configuration and the block headers only: the
    traces have their stats (npts among them) and no data. `starttime` and
    `endtime` trim the traces as obspy.read does; `channels` (names) keeps
    only those channels.
    """
    from obspy import Stream, Trace
    from obspy.core.util import AttribDict
    names = [channels] if isinstance(channels, str) else list(channels or [])
    got = _keldro.read(str(path), headonly=bool(headonly), channels=names, stations=str(stations or ""))
    found = {t["channel"] for t in got["traces"]}
    missing = [n for n in names if n not in found]
    if missing:
        raise ValueError("%s: no channel %s among those converted" % (path, ", ".join(missing)))
    for w in got["warnings"]:
        warnings.warn("%s: %s" % (path, w))
    traces = []
    for t in got["traces"]:
        header = {k: t[k] for k in ("station", "channel", "starttime", "sampling_rate") if k in t}
        header["starttime"] = _utc(header["starttime"])
        for k in ("calib", "calper"):
            if k in t:
                header[k] = t[k]
        ruva = AttribDict(got["ruva"])
        ruva["stamp_runs"] = [AttribDict(r) for r in ruva.get("stamp_runs", [])]
        header["ruva"] = ruva
        if headonly:
            header["npts"] = t["npts"]
            traces.append(Trace(header=header))
        else:
            traces.append(Trace(data=t["data"], header=header))
    st = Stream(traces=traces)
    if starttime is not None or endtime is not None:
        st.trim(_utc(starttime), _utc(endtime))
    return st


from .client import Client  # noqa: E402  (needs read's module loaded)

"""The RUVA waveform format for obspy.read: registered through the entry
points obspy.plugin.waveform (RUVA) and obspy.plugin.waveform.RUVA."""
from . import _keldro


def is_format(filename):
    """Whether `filename` is a RUVA recording: a file whose name ends in
    .rvd (any case), or whose configuration and first block header read and
    check as a conversion's do."""
    if not isinstance(filename, (str, bytes)) and not hasattr(filename, "__fspath__"):
        return False
    import os
    name = os.fsdecode(filename)
    return name.lower().endswith(".rvd") or _keldro.is_recording(name)


def read_format(filename, headonly=False, starttime=None, endtime=None, **kwargs):
    """obspy.read's reader of RUVA recordings (see keldro.read)."""
    import os
    from . import read
    return read(os.fsdecode(filename), headonly=headonly, starttime=starttime, endtime=endtime,
                channels=kwargs.get("channels"), stations=kwargs.get("stations"))

"""A campaign archive of keldro-batch as an ObsPy client."""
import fnmatch
import math
import os
import warnings

import numpy as np

from . import _keldro


def _match(pattern, value):
    # ObsPy's wildcards: * and ?, as Stream.select takes them.
    return fnmatch.fnmatchcase(value.upper(), pattern.upper())


class Client(object):
    """The campaign archive OUTROOT with the methods of ObsPy's clients.

    Answers come from the campaign database (keldro.sqlite, opened for each
    request in a read session, as the reading commands of keldro-batch open
    it) and the sample files its lines name; the tree is never scanned and
    nothing is written, so a keldro-batch convert may run beside it (what it
    has not yet moved into place is left out). A campaign that cannot be
    read raises ValueError with keldro-batch's message; lines without SEED
    codes are told as warnings, as the session's own remarks are. The SEED codes are those export-sds gives:
    from the codes the last run with a station table kept, else `network`
    and `location` (as export-sds --network and --location). Samples are
    signed counts (int32).
    """

    def __init__(self, outroot, network="", location=""):
        self.outroot = os.path.abspath(str(outroot))
        self.network = network
        self.location = location
        self._lines("*", "*", "*", "*", 0, -1)  # the campaign can be opened

    def _lines(self, network, station, location, channel, t0, t1):
        got = _keldro.campaign_lines(self.outroot, t0, t1, self.network, self.location)
        for line in got["told"] + ["skipped " + s for s in got["skipped"]]:
            warnings.warn("%s: %s" % (self.outroot, line))
        return [l for l in got["lines"]
                if _match(network, l[0]) and _match(station, l[1]) and _match(location, l[2])
                and _match(channel, l[3])]

    def get_waveforms(self, network, station, location, channel, starttime, endtime, merge=-1):
        """The samples of [starttime, endtime] of the channels the codes
        match (wildcards * and ?), trimmed and merged as ObsPy's SDS client
        does (merge=-1 joins traces that fit seamlessly; None merges none)."""
        from obspy import Stream, Trace, UTCDateTime
        t0, t1 = UTCDateTime(starttime), UTCDateTime(endtime)
        if t0 >= t1:
            raise ValueError("'endtime' must be after 'starttime'.")
        # The samples of the window and one beyond either end (for trim's
        # nearest sample) of each line; lines that carry on one another
        # seamlessly are read into one array, which merge would make.
        pieces = []
        for net, sta, loc, cha, time, rate, nsamp, path, datatype, foff, calib, calper in \
                self._lines(network, station, location, channel, t0.timestamp, t1.timestamp):
            first = max(0, int(math.floor((t0.timestamp - time) * rate)) - 1)
            last = min(nsamp, int(math.ceil((t1.timestamp - time) * rate)) + 2)
            if last > first:
                pieces.append(((net, sta, loc, cha), rate, time + first / rate, (path, datatype, foff, nsamp, first),
                               last - first))
        runs = []
        for codes, rate, start, line, count in sorted(pieces, key=lambda p: (p[0], p[2])):
            run = runs[-1] if runs else None
            if run and run[0] == codes and run[1] == rate and \
                    abs(start - (run[2] + run[3] / rate)) < 0.01 / rate:
                run[4].append((line, run[3], count))
                run[3] += count
            else:
                runs.append([codes, rate, start, count, [(line, 0, count)]])
        st = Stream()
        for (net, sta, loc, cha), rate, start, count, lines in runs:
            data = np.empty(count, dtype=np.int32)
            for (path, datatype, foff, nsamp, first), at, n in lines:
                _keldro.read_line_counts(data, at, path, datatype, foff, nsamp, first, n)
            header = {"network": net, "station": sta, "location": loc, "channel": cha,
                      "starttime": UTCDateTime(start), "sampling_rate": rate}
            st.append(Trace(data=data, header=header))
        st.trim(t0, t1)
        if merge is not None and merge is not False:
            st.merge(merge)
        return st

    def get_waveforms_bulk(self, bulk):
        """Stream of the requests in `bulk`, each (network, station,
        location, channel, starttime, endtime) as get_waveforms takes them."""
        from obspy import Stream
        st = Stream()
        for request in bulk:
            st += self.get_waveforms(*request)
        return st

    def get_availability(self, network="*", station="*", location="*", channel="*", starttime=None,
                         endtime=None):
        """The spans with data: a list of (network, station, location,
        channel, start, end) by codes and time, lines that carry on one
        another (within half a sample) or overlap joined, end the time of
        the last sample; from the database alone."""
        from obspy import UTCDateTime
        t0 = UTCDateTime(starttime).timestamp if starttime is not None else -math.inf
        t1 = UTCDateTime(endtime).timestamp if endtime is not None else math.inf
        spans = {}
        for net, sta, loc, cha, time, rate, nsamp, *_ in self._lines(network, station, location, channel, t0, t1):
            spans.setdefault((net, sta, loc, cha), []).append((time, time + (nsamp - 1) / rate, 0.5 / rate))
        out = []
        for codes in sorted(spans):
            joined = []
            for a, b, half in sorted(spans[codes]):
                if joined and a <= joined[-1][1] + 2 * half + half:
                    joined[-1][1] = max(joined[-1][1], b)
                else:
                    joined.append([a, b])
            out += [codes + (UTCDateTime(a), UTCDateTime(b)) for a, b in joined]
        return out

    def get_stations(self, network="*", station="*", location="*", channel="*", starttime=None, endtime=None,
                     level=None):
        """The campaign's StationXML (campaign.xml, written by a run with a
        station table) as an obspy Inventory, selected as Inventory.select
        selects."""
        from obspy import read_inventory
        path = os.path.join(self.outroot, "campaign.xml")
        if not os.path.exists(path):
            raise ValueError("No station metadata in %s: a run with --stations writes campaign.xml"
                             % self.outroot)
        inv = read_inventory(path, format="STATIONXML")
        return inv.select(network=network, station=station, location=location, channel=channel,
                          starttime=starttime, endtime=endtime)

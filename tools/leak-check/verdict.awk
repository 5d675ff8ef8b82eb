# Judges a capture of leak-check.sh, read as `tcpdump -nn -r` prints it for an `any` capture:
#   TIME IFACE DIRECTION PROTO SRC > DST: ...      (SRC and DST as a.b.c.d.port or a.b.c.d)
# Prints every packet that is not allowed and exits 1 when there is one, or when a probe is
# missing from the capture (then it could not have shown a leak either). `-v judge=ADDRESS`
# names the judge's address (127.0.2.1 without it).

# Splits an IPv4 "a.b.c.d.port" or "a.b.c.d" into the address and the port ("" without one).
function endpoint(text, parts, n) {
    sub(/:$/, "", text)
    n = split(text, parts, ".")
    address = parts[1] "." parts[2] "." parts[3] "." parts[4]
    port = n == 5 ? parts[5] : ""
}

# The kind of an allowed packet, or "" for a leak.
function kind(iface, proto, src, sport, dst, dport) {
    if (iface != "lo" || proto != "IP")
        return ""
    if ((src == "127.0.1.1" && sport == "1080") || (dst == "127.0.1.1" && dport == "1080"))
        return "to and from the proxy"
    if ((src == "127.0.1.2" && dst == judge && dport == "8080") ||
        (src == judge && sport == "8080" && dst == "127.0.1.2"))
        return "between the proxy's exit and the judge"
    if (src == "127.0.9.9" || dst == "127.0.9.9")
        return "the proxy's own DNS"
    if (src == "127.0.0.1" && dst == "127.0.0.1")
        return "from 127.0.0.1 to itself"
    return ""
}

BEGIN {
    if (judge == "")
        judge = "127.0.2.1"
}

{
    iface = $2
    proto = $4
    if (proto == "IP") {
        endpoint($5)
        src = address
        sport = port
        endpoint($7)
        dst = address
        dport = port
    } else {
        src = sport = dst = dport = ""
    }

    if (proto == "IP" && (dst == "127.0.7.7" || src == "127.0.7.7")) {
        probe_lo = 1
        next
    }
    if (proto == "IP" && (dst == "192.0.2.99" || src == "192.0.2.99")) {
        probe_out = 1
        next
    }

    seen++
    k = kind(iface, proto, src, sport, dst, dport)
    if (k == "") {
        leaks++
        if (leaks <= 60)
            print "LEAK: " $0
        next
    }
    allowed[k]++
    if (k == "the proxy's own DNS" && match($0, /A\? [^ ]+/))
        names[substr($0, RSTART + 3, RLENGTH - 4)] = 1
}

END {
    if (!probe_lo || !probe_out) {
        print "the capture lacks the probe " (probe_lo ? "to the outside world" : "on lo") \
              ": it could not show a leak"
        exit 1
    }
    for (k in allowed)
        printf "  %6d packets %s\n", allowed[k], k
    list = ""
    for (n in names)
        list = list " " n
    if (list != "")
        print "  names the proxy looked up for the programs:" list
    if (leaks > 0) {
        if (leaks > 60)
            print "LEAK: ... and " leaks - 60 " more"
        print leaks " of " seen " packets are not allowed"
        exit 1
    }
    print "  no packet went anywhere else (" seen " in all)"
}

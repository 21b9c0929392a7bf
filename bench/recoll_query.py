# recoll's query library, for the keyword search benchmark: one database
# opened once, then per line of input a word, answered with the query's time
# in ms (execute and fetching the top LIMIT, timed here) and the count fetched.
import sys
import time

from recoll import recoll

conf, limit = sys.argv[1], int(sys.argv[2])
db = recoll.connect(confdir=conf)
print("ready", flush=True)
for line in sys.stdin:
    word = line.rstrip("\n")
    start = time.perf_counter()
    query = db.query()
    query.execute(word, stemming=1, stemlang="english")
    docs = query.fetchmany(limit)
    ms = (time.perf_counter() - start) * 1e3
    print(f"{ms:.4f} {len(docs)}", flush=True)

# delay_relay.py PORT TARGET_PORT DELAY_MS [DELAY_FILE]: a TCP relay on
# 127.0.0.1:PORT to 127.0.0.1:TARGET_PORT that hands on every byte DELAY_MS
# after it arrived, each way, in order, ends included: a link with that
# one-way delay (the kernel here has no netem). Once DELAY_FILE exists, the
# number of ms it holds is the delay of every byte that arrives from then on
# (a link whose delay grows, as behind a backlog). Each direction holds at
# most 8 MiB; past that it stops reading, as a full link would. Serves any
# number of connections and never outlives its test (at most 900 s).
import asyncio, os, sys, time

port, target_port, delay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000.0
delay_file = sys.argv[4] if len(sys.argv) > 4 else None


def current_delay():
    global delay, delay_file
    if delay_file is not None and os.path.exists(delay_file):
        with open(delay_file) as f:
            delay = int(f.read().strip()) / 1000.0
        delay_file = None
    return delay

CHUNKS = 128  # of at most 64 KiB: 8 MiB under way per direction


async def pump(reader, writer):
    queue = asyncio.Queue(CHUNKS)

    async def take():
        try:
            while True:
                data = await reader.read(65536)
                await queue.put((time.monotonic() + current_delay(), data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic() + current_delay(), None))

    async def give():
        try:
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:  # the far end was reset: so is this one
                    writer.transport.abort()
                    return
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(take(), give())


async def serve(down_reader, down_writer):
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        down_writer.transport.abort()
        return
    await asyncio.gather(pump(down_reader, up_writer), pump(up_reader, down_writer))
    for w in (down_writer, up_writer):
        w.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", port)
    async with server:
        await asyncio.sleep(900)


asyncio.run(main())

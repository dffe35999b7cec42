// Loaded by the test service's pages: reports what the page sees to the
// service (POST /__observe) and runs, in order, the scripts that the test
// hands to the pages, reporting each script's outcome.
(() => {
  // A navigation, also one that turns into a download, cancels the page's
  // requests in flight: observations go out as beacons, which outlive it,
  // and every other request gives up after a few seconds so that a dropped
  // one never holds up the next.
  const request = (url, init = {}) =>
    fetch(url, Object.assign({ cache: 'no-store', signal: AbortSignal.timeout(5000) }, init));
  const observe = (data) => {
    const body = JSON.stringify(Object.assign({ href: location.href }, data));
    if (!navigator.sendBeacon('/__observe', body)) request('/__observe', { method: 'POST', body }).catch(() => {});
  };
  window.kestrovaTest = { observe };

  // Scripts handed out before this page existed are not for it.
  const cursor = request('/__scripts/latest')
    .then((r) => r.json()).then((j) => j.id).catch(() => 0);

  addEventListener('pagehide', () => observe({ event: 'pagehide' }));

  addEventListener('load', async () => {
    const where = document.getElementById('kestrova-test-location');
    if (where) where.textContent = location.href;
    let last = await cursor;
    const bridge = window.__KESTROVA_IPC__;
    observe({
      event: 'load',
      title: document.title,
      innerWidth,
      innerHeight,
      devicePixelRatio,
      returnUrl: window.__KESTROVA_RETURN__ === undefined ? null : window.__KESTROVA_RETURN__,
      bridge: bridge ? typeof bridge.invoke : 'undefined',
    });

    let beats = 0;
    setInterval(() => observe({ event: 'heartbeat', n: ++beats }), 1000);

    const AsyncFunction = (async () => {}).constructor;
    let busy = false;
    setInterval(async () => {
      if (busy) return;
      busy = true;
      try {
        const due = await (await request('/__scripts?after=' + last)).json();
        for (const { id, script } of due) {
          last = id;
          try {
            const value = await new AsyncFunction(script)();
            observe({ event: 'script', id, ok: true, value: value === undefined ? null : value });
          } catch (e) {
            observe({ event: 'script', id, ok: false, error: String((e && e.message) || e) });
          }
        }
      } catch (e) {
        // The service is away for a moment; the next round asks again.
      } finally {
        busy = false;
      }
    }, 250);
  });
})();

// Command wrapper and error reporting for the whole page. Every page calls the shell through
// morvikInvoke: a failed command is reported to the shell (which sends it to the maker's server)
// and rethrown with the report's error ID, so the user can quote it. Script errors and unhandled
// promise rejections anywhere on the page are reported as well. Publishes morvikInvoke,
// morvikReport and morvikReportAlarm; everything else stays inside this closure.
(function () {
  'use strict';

  // The report command itself is never reported (a failing report would report itself).
  const SILENT = new Set(['report_client_error']);
  // Answers that are a normal state, not a fault: the shell is not set up yet, or it refused a
  // budget cap as typed (every such sentence begins alike and says what to type instead).
  const EXPECTED = ['설정이 완료되지 않음', '운용 한도는 '];
  // A key refused for what it is, like a cap typed wrong, is the user's input refused, not a
  // fault of the program: a key with the withdrawal permission or without the trade permission,
  // and a key, secret or passphrase the exchange does not recognise (its codes 50105, 50111,
  // 50113, 50119).
  const EXPECTED_BY_COMMAND = new Map([
    ['register_api_key', [/권한이 (?:있는|없는 읽기 전용) 키는 등록 불가/, /code\W{0,3}(?:50105|50111|50113|50119)\b/]],
  ]);

  function expected(cmd, msg) {
    if (EXPECTED.some((x) => msg.includes(x))) return true;
    const refused = EXPECTED_BY_COMMAND.get(asText(cmd));
    return refused !== undefined && refused.some((re) => re.test(msg));
  }

  // The desktop host's invoke function. A missing bridge becomes a rejected promise, never a
  // synchronous throw.
  function hostInvoke(cmd, args) {
    try {
      return Promise.resolve(window.__DESKTOP__.core.invoke(cmd, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Text form of any value; never throws (objects without a prototype have no toString).
  function asText(v) {
    try {
      return String(v);
    } catch (_) {
      return Object.prototype.toString.call(v);
    }
  }

  // The failure's text: an error's message, or the value itself as text.
  function failureText(e) {
    if (e !== null && (typeof e === 'object' || typeof e === 'function')) {
      let m;
      try {
        m = e.message;
      } catch (_) {
        m = undefined;
      }
      if (m !== undefined && m !== null && asText(m) !== '') return asText(m);
    }
    return asText(e);
  }

  async function morvikReport(source, message) {
    const args = { source: asText(source), message: asText(message) };
    try {
      const id = await hostInvoke('report_client_error', args);
      return typeof id === 'string' && id !== '' ? id : null;
    } catch (_) {
      return null;
    }
  }

  function morvikReportAlarm(kind, message) {
    return morvikReport('alarm:' + asText(kind), message);
  }

  async function morvikInvoke(cmd, args) {
    try {
      return await hostInvoke(cmd, args);
    } catch (e) {
      const msg = failureText(e);
      if (SILENT.has(cmd) || expected(cmd, msg)) throw e;
      const id = await morvikReport('invoke:' + asText(cmd), msg);
      const err = new Error(id !== null ? msg + ' (오류 ID ' + id + ')' : msg);
      err.reported = true;
      throw err;
    }
  }

  window.addEventListener('error', (ev) => {
    const name = typeof ev.filename === 'string' ? ev.filename : '';
    const tail = name.slice(name.lastIndexOf('/') + 1);
    const file = tail === '' ? 'inline' : tail;
    const line = ev.lineno ? ev.lineno : 0;
    const text = ev.message ? asText(ev.message) : 'unknown error';
    morvikReport('ui:error', text + ' @' + file + ':' + line);
  });

  window.addEventListener('unhandledrejection', (ev) => {
    const reason = ev.reason;
    if (reason !== null && reason !== undefined) {
      let marked = false;
      try {
        marked = reason.reported === true;
      } catch (_) {
        marked = false;
      }
      if (marked) return;
    }
    morvikReport('ui:unhandledrejection', failureText(reason));
  });

  window.morvikInvoke = morvikInvoke;
  window.morvikReport = morvikReport;
  window.morvikReportAlarm = morvikReportAlarm;
})();

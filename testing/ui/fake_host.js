// Stands in for the desktop host inside the page: window.__DESKTOP__.core.invoke answers each
// command from a script of steps and records every call. Loaded before any page script.
// Steps: {ok: value} resolves, {err: value} rejects with the value as it is, {hold: true} stays
// pending until the test releases it (the oldest first, or any one by its position among the held
// calls). A command's steps are used in order; the last one repeats.
(() => {
  const config = window.__fakeHostConfig || { scripts: {} };
  const scripts = config.scripts || {};
  const calls = [];
  const held = {};

  function answer(step) {
    if (step && Object.prototype.hasOwnProperty.call(step, 'err')) return Promise.reject(step.err);
    return Promise.resolve(step ? step.ok : null);
  }

  function nextStep(cmd) {
    const steps = scripts[cmd];
    if (!steps || steps.length === 0) return { err: 'fake host: no reply scripted for ' + cmd };
    return steps.length > 1 ? steps.shift() : steps[0];
  }

  function invoke(cmd, args) {
    calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    const step = nextStep(cmd);
    if (step && step.hold) {
      return new Promise((resolve, reject) => {
        (held[cmd] = held[cmd] || []).push({ resolve, reject });
      });
    }
    // The real bridge answers from its own event loop turn, never synchronously.
    return Promise.resolve().then(() => answer(step));
  }

  window.__DESKTOP__ = { core: { invoke } };
  window.__fakeHost = {
    calls,
    script(cmd, steps) {
      scripts[cmd] = steps.slice();
    },
    held(cmd) {
      return (held[cmd] || []).length;
    },
    // Answers the held call of cmd at position index (0, the oldest, unless given).
    release(cmd, step, index) {
      const waiting = held[cmd] || [];
      const at = index === undefined ? 0 : index;
      if (at < 0 || at >= waiting.length) throw new Error('fake host: no held call ' + at + ' of ' + cmd);
      const { resolve, reject } = waiting.splice(at, 1)[0];
      if (step && Object.prototype.hasOwnProperty.call(step, 'err')) reject(step.err);
      else resolve(step ? step.ok : null);
    },
  };
})();

// Loaded with `node --import` in front of a test server: every listening socket binds to the
// loopback address only, and the port it got is written to standard error as "VORTELL_PORT n"
// (start the server with PORT=0 and wait for that line).
import net from 'node:net';

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'number' || (typeof args[0] === 'string' && /^\d+$/.test(args[0]))) {
    args.splice(1, 0, '127.0.0.1');
  }
  this.once('listening', () => {
    const address = this.address();
    if (address && typeof address === 'object') process.stderr.write(`VORTELL_PORT ${address.port}\n`);
  });
  return listen.apply(this, args);
};

// The calls of one settings form, in the order they left: an answer is kept only when no later call
// of the same form has left since, so a slow answer never undoes a choice made after its call.
export type LastCall = <T>(call: () => Promise<T>, keep: (answer: T) => void) => Promise<T>;

export function last_call(): LastCall {
  let sent = 0;
  return async (call, keep) => {
    const mine = ++sent;
    const answer = await call();
    if (mine === sent) keep(answer);
    return answer;
  };
}

"""The text-to-code service of the stand-in: answers from a fixed rule table, in the service's
format (the code as one JSON text, often in double quotes with line breaks written as \\n)."""

# (words in the request, language) -> (status, answer); the first rule whose words all occur
# in the request, in lower case, answers. None as language matches both.
RULES = [
    (('fail',), None, (503, {'error': 'The model is busy'})),
    (('nested',), 'python',
     (200, {'code': '"for c in df.columns:\\n    if df[c].dtype == object:\\n        df[c] = df[c].str.upper()"'})),
    (('total',), 'sql',
     (200, {'code': '"SELECT *, price * qty AS total\\nFROM my_table\\n-- my_table_2 is another table"'})),
    (('price',), 'sql', (200, {'code': 'SELECT * FROM my_table WHERE price > 1'})),
    ((), 'python', (200, {'code': '"df[\'answer\'] = 42\\nprint(len(df))"'})),
    ((), 'sql', (200, {'code': 'SELECT * FROM my_table'})),
]


def register(state, routes):
    state.gpt_requests = []

    def gpt_code(state, request):
        body = request.json() or {}
        with state.lock:
            email = state.user_of(request)
            if email is None:
                return 401, {'error': 'Not logged in'}
            state.gpt_requests.append(body)
        query = str(body.get('user_query') or '').lower()
        language = body.get('code_language')
        if language not in ('python', 'sql'):
            return 400, {'error': 'Unknown code language'}
        state.log('gpt request from %s (%s): %s | sample: %s'
                  % (email, language, body.get('user_query'), body.get('sample_data')))
        for words, rule_language, answer in RULES:
            if (rule_language is None or rule_language == language) and all(w in query for w in words):
                return answer
        return 400, {'error': 'No answer'}

    routes[('POST', '/api/v1/gpt/code')] = gpt_code
